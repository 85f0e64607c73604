// What the program does about the D-Bus session bus before Qt starts: a bus the session gives
// is left to libdbus to find, and where there is none, no address is left that would autolaunch
// one.
#include "sessionbus.h"

#include "tempfolder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr const char* kAddress = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kRuntime = "XDG_RUNTIME_DIR";

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setEnv(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// A listening socket at `path`, as a bus daemon leaves it; closed with the test's folder.
int makeSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (fd < 0 || name.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class SessionBusTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        address_ = env(kAddress);
        runtime_ = env(kRuntime);
        fs::create_directory(root_ / "run");
    }
    void TearDown() override {
        if (socket_ >= 0)
            ::close(socket_);
        setEnv(kAddress, address_);
        setEnv(kRuntime, runtime_);
        TempFolderTest::TearDown();
    }

    // The address the program leaves for libdbus, given the address and the runtime folder
    // it started with.
    std::optional<std::string> addressAfter(const std::optional<std::string>& address,
                                            const std::optional<std::string>& runtime) {
        setEnv(kAddress, address);
        setEnv(kRuntime, runtime);
        avoidSessionBusAutolaunch();
        return env(kAddress);
    }

    std::string runDir() const { return (root_ / "run").string(); }
    fs::path busPath() const { return root_ / "run" / "bus"; }

    int socket_ = -1;

private:
    std::optional<std::string> address_;
    std::optional<std::string> runtime_;
};

const std::optional<std::string> kUnset;
const std::string kDisabled = "disabled:";

TEST_F(SessionBusTest, AnAddressGivenIsKept) {
    // Whatever is in the runtime folder: the address is what libdbus uses.
    socket_ = makeSocket(busPath());
    ASSERT_GE(socket_, 0);
    for (const std::string& address : std::initializer_list<std::string>{
             "unix:path=/run/user/1000/bus", "unix:abstract=/tmp/dbus-x,guid=0", kDisabled}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(addressAfter(address, runDir()), address);
        EXPECT_EQ(addressAfter(address, kUnset), address);
    }
}

TEST_F(SessionBusTest, TheUsersBusInTheRuntimeFolderIsLeftToLibdbus) {
    socket_ = makeSocket(busPath());
    ASSERT_GE(socket_, 0);
    EXPECT_EQ(addressAfter(kUnset, runDir()), kUnset);
    // libdbus takes an empty address for none, and looks in the runtime folder then too.
    EXPECT_EQ(addressAfter(std::string(), runDir()), std::string());
}

TEST_F(SessionBusTest, WithoutABusNothingIsLeftToAutolaunch) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& bus); // what stands at the bus's name
        bool runtimeSet;
    };
    const Case cases[] = {
        {"no runtime folder", nullptr, false},
        {"nothing at $XDG_RUNTIME_DIR/bus", nullptr, true},
        {"a file at $XDG_RUNTIME_DIR/bus", [](const fs::path& bus) { std::ofstream(bus) << "x"; },
         true},
        {"a folder at $XDG_RUNTIME_DIR/bus", [](const fs::path& bus) { fs::create_directory(bus); },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(busPath());
        if (c.make)
            c.make(busPath());
        const std::optional<std::string> runtime = c.runtimeSet ? runDir() : kUnset;
        EXPECT_EQ(addressAfter(kUnset, runtime), kDisabled);
        EXPECT_EQ(addressAfter(std::string(), runtime), kDisabled);
    }
    EXPECT_EQ(addressAfter(kUnset, std::string()), kDisabled);
}

TEST_F(SessionBusTest, AnotherUsersBusIsNotTheSessions) {
    // As libdbus does: root run with a user's runtime folder (sudo keeping XDG_RUNTIME_DIR)
    // cannot use that user's bus.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to give the socket to another user";
    socket_ = makeSocket(busPath());
    ASSERT_GE(socket_, 0);
    ASSERT_EQ(::chown(busPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(addressAfter(kUnset, runDir()), kDisabled);
}

} // namespace
