// Publishing to real servers on 127.0.0.1: sshd (SFTP), nginx (WebDAV), proftpd (FTP) and
// Ceph's radosgw (S3), all started once for the run.
#include "publish/servers.h"

#include "destination.h"
#include "publisher.h"

#include <QTemporaryDir>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

using orv::Destination;
using orv::Publisher;
using namespace publishtest;
using Clock = std::chrono::steady_clock;

namespace {

AllServers* servers = nullptr;

// What a publisher told, in order.
struct Told {
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::string>> lines;
    Publisher::Tell tell() {
        return [this](std::size_t d, const std::string& cause) {
            const std::lock_guard lock(mutex);
            lines.emplace_back(d, cause);
        };
    }
    std::vector<std::pair<std::size_t, std::string>> seen() {
        const std::lock_guard lock(mutex);
        return lines;
    }
};

std::size_t keep(char* data, std::size_t size, std::size_t count, void* into) {
    static_cast<std::string*>(into)->append(data, size * count);
    return size * count;
}

struct Reply {
    long status = 0;
    std::string body, headers;
};

// A GET, signed for the test's S3 user when `signed_`.
Reply get(const std::string& url, bool signed_) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_slist* headers = nullptr;
    if (signed_) {
        curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
        curl_easy_setopt(curl, CURLOPT_USERNAME, kAwsKey);
        curl_easy_setopt(curl, CURLOPT_PASSWORD, kAwsSecret);
        headers = curl_slist_append(headers,
                                    (std::string("x-amz-content-sha256: ") + kEmptySha256).c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// One destination of the tests: its URL, and how a reader there gets the picture (nothing:
// missing).
struct Place {
    std::string name;
    Destination destination;
    std::function<std::optional<std::string>()> read;
};

std::optional<std::string> readFile(const QString& path) {
    std::ifstream file(path.toStdString(), std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::optional<std::string> readHttp(const std::string& url, bool signed_) {
    Reply reply = get(url, signed_);
    if (reply.status != 200)
        return std::nullopt;
    return std::move(reply.body);
}

Destination parsed(const std::string& url) {
    std::string why;
    const std::optional<Destination> d = orv::readDestination(url, &why);
    EXPECT_TRUE(d) << why;
    return d.value_or(Destination{});
}

// The four kinds of destination, each under `name`.
std::vector<Place> everyKind(const QString& name) {
    const std::string s3Object =
        servers->s3.endpoint() + "/" + kBucket + "/folder/" + name.toStdString();
    return {
        {"sftp", parsed(servers->sftp.url(name)),
         [f = servers->sftp.file(name)] { return readFile(f); }},
        {"webdav", parsed(servers->dav.url(name)),
         [f = servers->dav.file(name)] { return readFile(f); }},
        {"webdav-get", parsed(servers->dav.url("get-" + name)),
         [u = servers->dav.webUrl("get-" + name)] { return readHttp(u, false); }},
        {"ftp", parsed(servers->ftp.url(name)),
         [f = servers->ftp.file(name)] { return readFile(f); }},
        {"s3", parsed(servers->s3.url("folder/" + name)),
         [s3Object] { return readHttp(s3Object, true); }},
    };
}

orv::PublishSettings testSettings() {
    orv::PublishSettings settings;
    settings.s3Endpoint = servers->s3.endpoint();
    settings.sshKnownHosts = servers->sftp.knownHosts().toStdString();
    return settings;
}

std::vector<std::string> pictures(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string bytes(40000 + random() % 400000, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        out.push_back(std::move(bytes));
    }
    return out;
}

std::shared_ptr<const std::string> shared(const std::string& bytes) {
    return std::make_shared<const std::string>(bytes);
}

// Waits until `done` holds, for at most `seconds`.
bool waitFor(const std::function<bool()>& done, double seconds = 20) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

TEST(Destination, ReadsTheUrlsUsersWrite) {
    struct Row {
        const char* url;
        Destination::Scheme scheme;
        const char* user;
        const char* host;
        const char* port;
        const char* folder;
        const char* name;
    };
    using S = Destination::Scheme;
    const Row rows[] = {
        {"sftp://pi@cam.example:2222/var/www/JpgForTweak.jpg", S::Sftp, "pi", "cam.example", "2222",
         "/var/www/", "JpgForTweak.jpg"},
        {"sftp://host/~/x.jpg", S::Sftp, "", "host", "", "/~/", "x.jpg"},
        {"ftp://u@127.0.0.1/pic.png", S::Ftp, "u", "127.0.0.1", "", "/", "pic.png"},
        {"ftps://u@h:990/a/b/c.gif", S::Ftps, "u", "h", "990", "/a/b/", "c.gif"},
        {"https://dav.example/pub/x.jpg", S::WebDav, "", "dav.example", "", "/pub/", "x.jpg"},
        {"http://me@[::1]:8080/x.jpg", S::WebDav, "me", "[::1]", "8080", "/", "x.jpg"},
        {"https://[::1]/x.jpg", S::WebDav, "", "[::1]", "", "/", "x.jpg"},
        {"s3://bucket/live/now.jpg", S::S3, "", "bucket", "", "live/", "now.jpg"},
        {"s3://bucket/now.jpg", S::S3, "", "bucket", "", "", "now.jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        std::string why;
        const std::optional<Destination> d = orv::readDestination(row.url, &why);
        ASSERT_TRUE(d) << why;
        EXPECT_EQ(d->scheme, row.scheme);
        EXPECT_EQ(d->user, row.user);
        EXPECT_EQ(d->host, row.host);
        EXPECT_EQ(d->port, row.port);
        EXPECT_EQ(d->folder(), row.folder);
        EXPECT_EQ(d->name(), row.name);
        EXPECT_EQ(d->temporaryName(), "." + std::string(row.name) + ".orvanta-part");
    }
}

TEST(Destination, RefusesWhatCannotBeUsedWithoutEchoingAPassword) {
    const std::pair<const char*, const char*> rows[] = {
        {"sftp://pi:hunter2@cam/x.jpg", "a password does not belong in the URL"},
        {"https://me:hunter2@dav.example/x.jpg", "a password does not belong in the URL"},
        {"ftp://:hunter2@h/x.jpg", "a password does not belong in the URL"},
        {"gopher://h/x.jpg", "unknown scheme 'gopher'"},
        {"/var/www/x.jpg", "not a URL"},
        {"sftp:///x.jpg", "no host"},
        {"s3:///x.jpg", "no bucket"},
        {"s3://me@bucket/x.jpg", "names a bucket, no user"},
        {"ftp://h", "no file name"},
        {"http://h/pub/", "no file name"},
        {"http://h/..", "no file name"},
        {"ftp://h:21a/x.jpg", "no number"},
    };
    for (const auto& [url, expected] : rows) {
        SCOPED_TRACE(url);
        std::string why;
        EXPECT_FALSE(orv::readDestination(url, &why));
        EXPECT_NE(why.find(expected), std::string::npos) << why;
        EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
    }
}

// Every picture reaches every destination whole, while a reader at each reads all the time
// and sees the old picture or the new one, never a part of one or none.
TEST(Publish, EveryDestinationHoldsEachPictureAndReadersSeeNoGap) {
    const std::vector<std::string> shots = pictures(12, 1);
    std::vector<Place> places = everyKind("JpgForTweak.jpg");
    std::vector<Destination> destinations;
    for (const Place& p : places)
        destinations.push_back(p.destination);
    orv::PublishSettings settings = testSettings();
    settings.cacheControl = "max-age=5, public";
    Told told;
    Publisher publisher(destinations, settings, told.tell());

    publisher.offer(shared(shots[0]));
    ASSERT_TRUE(waitFor([&] {
        for (const Place& p : places)
            if (p.read() != shots[0])
                return false;
        return true;
    })) << (told.seen().empty() ? "" : told.seen().front().second);

    struct Count {
        std::atomic<long> reads{0}, torn{0}, missing{0};
    };
    std::vector<Count> counts(places.size());
    std::atomic<bool> reading{true};
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < places.size(); ++i) {
        readers.emplace_back([&, i] {
            while (reading) {
                const std::optional<std::string> seen = places[i].read();
                ++counts[i].reads;
                if (!seen)
                    ++counts[i].missing;
                else if (std::find(shots.begin(), shots.end(), *seen) == shots.end())
                    ++counts[i].torn;
            }
        });
    }
    for (std::size_t k = 1; k < shots.size(); ++k) {
        publisher.offer(shared(shots[k]));
        for (const Place& p : places)
            EXPECT_TRUE(waitFor([&] { return p.read() == shots[k]; }))
                << p.name << " never held picture " << k;
    }
    reading = false;
    readers.clear();

    for (std::size_t i = 0; i < places.size(); ++i) {
        std::printf("%-10s %6ld reads, %ld torn, %ld missing\n", places[i].name.c_str(),
                    counts[i].reads.load(), counts[i].torn.load(), counts[i].missing.load());
        EXPECT_GT(counts[i].reads, long(shots.size())) << places[i].name;
        EXPECT_EQ(counts[i].torn, 0) << places[i].name;
        EXPECT_EQ(counts[i].missing, 0) << places[i].name;
    }
    EXPECT_TRUE(told.seen().empty()) << told.seen().front().second;
    for (const QString& file : {servers->sftp.file(".JpgForTweak.jpg.orvanta-part"),
                                servers->dav.file(".JpgForTweak.jpg.orvanta-part"),
                                servers->ftp.file(".JpgForTweak.jpg.orvanta-part")})
        EXPECT_FALSE(QFile::exists(file)) << file.toStdString();

    // S3 keeps the type and the caching the object was given.
    const Reply head =
        get(servers->s3.endpoint() + "/" + kBucket + "/folder/JpgForTweak.jpg", true);
    EXPECT_NE(head.headers.find("Content-Type: image/jpeg"), std::string::npos) << head.headers;
    EXPECT_NE(head.headers.find("Cache-Control: max-age=5, public"), std::string::npos)
        << head.headers;
}

// A destination that refuses is told once, with the destination and the cause, however
// often it refuses, and receives nothing.
TEST(Publish, RefusalsAreToldOnceAndNothingIsSent) {
    struct Row {
        const char* what;
        std::string url;
        QString file; // where a picture would land; empty: checked over HTTP
        const char* cause;
        std::function<void(orv::PublishSettings&)> adjust;
        const char* awsSecret = kAwsSecret;
    };
    const QString name = "refused.jpg";
    const Row rows[] = {
        {"unknown host key", servers->sftp.url(name), servers->sftp.file(name),
         "Host key verification failed",
         [](orv::PublishSettings& s) {
             s.sshKnownHosts = servers->sftp.emptyKnownHosts().toStdString();
         }},
        {"sftp login refused", servers->sftp.url(name, "orvanta-nobody"), servers->sftp.file(name),
         "Permission denied", nullptr},
        {"ftp login refused", servers->ftp.url(name, "wrong"), servers->ftp.file(name),
         "Login denied", nullptr},
        {"webdav login refused", servers->dav.url(name, "wrong"), servers->dav.file(name),
         "HTTP 401", nullptr},
        {"s3 secret refused", servers->s3.url(name), {}, "HTTP 403", nullptr, "not-the-secret"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        orv::PublishSettings settings = testSettings();
        if (row.adjust)
            row.adjust(settings);
        ::setenv("AWS_SECRET_ACCESS_KEY", row.awsSecret, 1);
        Told told;
        Publisher publisher({parsed(row.url)}, settings, told.tell());
        for (std::uint64_t k = 1; k <= 3; ++k) {
            publisher.offer(shared("picture " + std::to_string(k)));
            ASSERT_TRUE(waitFor([&] { return publisher.finished(0) >= k; }));
        }
        const auto seen = told.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_NE(seen[0].second.find("cannot publish to " + row.url), std::string::npos)
            << seen[0].second;
        EXPECT_NE(seen[0].second.find(row.cause), std::string::npos) << seen[0].second;
        EXPECT_EQ(seen[0].second.find(kPassword), std::string::npos) << seen[0].second;
        EXPECT_EQ(seen[0].second.find(kAwsSecret), std::string::npos) << seen[0].second;
        ::setenv("AWS_SECRET_ACCESS_KEY", kAwsSecret, 1);
        if (!row.file.isEmpty())
            EXPECT_FALSE(QFile::exists(row.file));
        else
            EXPECT_EQ(
                get(servers->s3.endpoint() + "/" + kBucket + "/" + name.toStdString(), true).status,
                404);
    }
}

// A server that goes away is told once while it is away, and once when it works again; the
// next picture after its return reaches it.
TEST(Publish, AServerThatGoesAwayIsToldOnceAndOnceWhenBack) {
    Told told;
    Publisher publisher({parsed(servers->ftp.url("back.jpg"))}, testSettings(), told.tell());
    publisher.offer(shared("first"));
    ASSERT_TRUE(waitFor([&] { return publisher.finished(0) >= 1; }));
    servers->ftp.stop();
    publisher.offer(shared("second"));
    ASSERT_TRUE(waitFor([&] { return publisher.finished(0) >= 2; }));
    publisher.offer(shared("third"));
    ASSERT_TRUE(waitFor([&] { return publisher.finished(0) >= 3; }));
    ASSERT_EQ(servers->ftp.restart(), QString());
    publisher.offer(shared("fourth"));
    ASSERT_TRUE(waitFor([&] { return publisher.finished(0) >= 4; }));

    const auto seen = told.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].second.find("Couldn't connect to server"), std::string::npos)
        << seen[0].second;
    EXPECT_EQ(seen[1].second, "");
    EXPECT_EQ(readFile(servers->ftp.file("back.jpg")), "fourth");
}

// A picture offered as a file reaches every destination as the file holds it; a file that
// cannot be read is every destination's cause, told once each, and the destinations keep the
// last picture until a file can be read again.
TEST(Publish, AnOfferedFileIsPublishedAndOneThatCannotBeReadIsTold) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/served.jpg").toStdString();
    const std::string gone = path + ".gone";
    const std::vector<std::string> shots = pictures(2, 5);
    const auto write = [&](const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const QString name = "fromfile.jpg";
    Told told;
    Publisher publisher({parsed(servers->ftp.url(name)), parsed(servers->dav.url(name))},
                        testSettings(), told.tell());
    const auto finished = [&](std::uint64_t k) {
        return waitFor([&] { return publisher.finished(0) >= k && publisher.finished(1) >= k; });
    };

    write(shots[0]);
    publisher.offerFile(path);
    ASSERT_TRUE(finished(1));
    EXPECT_EQ(readFile(servers->ftp.file(name)), shots[0]);
    EXPECT_EQ(readFile(servers->dav.file(name)), shots[0]);
    EXPECT_TRUE(told.seen().empty());

    for (std::uint64_t k = 2; k <= 3; ++k) {
        publisher.offerFile(gone);
        ASSERT_TRUE(finished(k));
    }
    const auto seen = told.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [destination, cause] : seen) {
        EXPECT_NE(cause.find("cannot publish to " + publisher.destinations()[destination].url),
                  std::string::npos)
            << cause;
        EXPECT_NE(cause.find("cannot read the picture " + gone + ": No such file or directory"),
                  std::string::npos)
            << cause;
    }
    EXPECT_EQ(readFile(servers->ftp.file(name)), shots[0]);
    EXPECT_EQ(readFile(servers->dav.file(name)), shots[0]);

    write(shots[1]);
    publisher.offerFile(path);
    ASSERT_TRUE(finished(4));
    EXPECT_EQ(readFile(servers->ftp.file(name)), shots[1]);
    EXPECT_EQ(readFile(servers->dav.file(name)), shots[1]);
    const auto after = told.seen();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[2].second, "");
    EXPECT_EQ(after[3].second, "");
}

// A destination that hangs holds up no other, and when it answers again it gets the newest
// picture next, not every one it missed.
TEST(Publish, AHungDestinationHoldsUpNoOtherAndGetsTheNewestNext) {
    const std::vector<std::string> shots = pictures(4, 2);
    Told told;
    Publisher publisher(
        {parsed(servers->dav.url("hung.jpg")), parsed(servers->ftp.url("hung.jpg"))},
        testSettings(), told.tell());
    const int putsBefore = servers->dav.logged("PUT");
    servers->dav.server().pause();
    for (const std::string& shot : shots) {
        publisher.offer(shared(shot));
        EXPECT_TRUE(waitFor([&] { return readFile(servers->ftp.file("hung.jpg")) == shot; }));
    }
    EXPECT_FALSE(QFile::exists(servers->dav.file("hung.jpg")));
    servers->dav.server().resume();
    EXPECT_TRUE(waitFor([&] { return readFile(servers->dav.file("hung.jpg")) == shots.back(); }));
    // The one under way when it hung, then the newest: never the ones between.
    const int puts = servers->dav.logged("PUT") - putsBefore;
    EXPECT_GE(puts, 1);
    EXPECT_LE(puts, 2);
    EXPECT_TRUE(told.seen().empty());
}

// Quitting while every destination hangs mid-publish takes about a second, not the servers'
// timeouts.
TEST(Publish, StoppingWhileDestinationsHangIsQuick) {
    SilentListener sftp, http, ftp, s3;
    const auto at = [](const SilentListener& l, const std::string& scheme) {
        return scheme + "://u@127.0.0.1:" + std::to_string(l.port()) + "/tmp/x.jpg";
    };
    orv::PublishSettings settings = testSettings();
    settings.s3Endpoint = "http://127.0.0.1:" + std::to_string(s3.port());
    std::atomic<int> told{0};
    auto publisher = std::make_unique<Publisher>(
        std::vector<Destination>{parsed(at(sftp, "sftp")), parsed(at(http, "http")),
                                 parsed(at(ftp, "ftp")), parsed("s3://b/x.jpg")},
        settings, [&](std::size_t, const std::string&) { ++told; });
    publisher->offer(shared(pictures(1, 3)[0]));
    // Long enough for every worker to be inside its publish: the servers' timeouts are 10 s
    // and more.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto from = Clock::now();
    publisher.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    EXPECT_LT(took.count(), (Publisher::kStopSeconds + 1) * 1000);
    EXPECT_EQ(told, 0) << "a stopped publish is no failure to tell";
}

// The program itself, rotating the samples every 2 seconds with every kind of destination:
// each holds what a rotation wrote to the local target; one that refuses the login is told
// once on standard error, however many rotations it refuses.
TEST(Program, PublishesWhatEachRotationWrote) {
    QTemporaryDir work;
    const QString target = work.path() + "/JpgForTweak.jpg";
    QStringList args{"-platform",         "offscreen",
                     "--supply",          ORVANTA_SAMPLES_DIR,
                     "--target",          target,
                     "--s3-endpoint",     QString::fromStdString(servers->s3.endpoint()),
                     "--ssh-known-hosts", servers->sftp.knownHosts()};
    std::vector<Place> places = everyKind("program.jpg");
    for (const Place& p : places)
        args << "--publish" << QString::fromStdString(p.destination.url);
    const QString refused = QString::fromStdString(servers->ftp.url("program.jpg", "wrong"));
    args << "--publish" << refused;
    Child program;
    const QString log = work.path() + "/stderr";
    ASSERT_EQ(program.start(ORVANTA_PROGRAM, args, log), QString());

    // Two rotations with different pictures, each seen at every destination.
    std::vector<std::string> matched;
    const bool seen = waitFor(
        [&] {
            const std::optional<std::string> local = readFile(target);
            if (!local || std::find(matched.begin(), matched.end(), *local) != matched.end())
                return false;
            for (const Place& p : places)
                if (p.read() != local)
                    return false;
            matched.push_back(*local);
            return matched.size() >= 2;
        },
        30);
    program.stop();
    const QString errors = QString::fromUtf8(readText(log));
    EXPECT_TRUE(seen) << errors.toStdString();
    EXPECT_EQ(errors.count("cannot publish"), 1) << errors.toStdString();
    EXPECT_TRUE(errors.contains("orvanta: cannot publish to " + refused +
                                ": upload and rename: Login denied\n"))
        << errors.toStdString();
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    AllServers all;
    servers = &all;
    if (const QString why =
            all.start(QStringLiteral(ORVANTA_TESTS_DIR "/publish/start-radosgw.sh"));
        !why.isEmpty()) {
        std::fprintf(stderr, "%s\n", why.toUtf8().constData());
        return 1;
    }
    return RUN_ALL_TESTS();
}
