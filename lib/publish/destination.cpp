#include "destination.h"

#include <array>
#include <string_view>
#include <utility>

namespace orv {

namespace {

constexpr std::array<std::pair<std::string_view, Destination::Scheme>, 6> kSchemes{{
    {"sftp", Destination::Scheme::Sftp},
    {"ftp", Destination::Scheme::Ftp},
    {"ftps", Destination::Scheme::Ftps},
    {"http", Destination::Scheme::WebDav},
    {"https", Destination::Scheme::WebDav},
    {"s3", Destination::Scheme::S3},
}};

bool allDigits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return !s.empty();
}

} // namespace

std::string Destination::folder() const {
    return path.substr(0, path.rfind('/') + 1);
}

std::string Destination::name() const {
    return path.substr(path.rfind('/') + 1);
}

std::string Destination::temporaryName() const {
    // Appended in steps: GCC 12's -Wrestrict misreads "." + name() + "..." at -O2.
    std::string temporary = ".";
    temporary += name();
    temporary += ".orvanta-part";
    return temporary;
}

std::optional<Destination> readDestination(const std::string& url, std::string* whyNot) {
    // Shown in the error without what follows a ':' in the user part: no password is echoed.
    std::string shown = url;
    const auto fail = [&](std::string_view why) {
        *whyNot = "--publish " + shown + ": " + std::string(why);
        return std::nullopt;
    };
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos)
        return fail("not a URL (sftp://, ftp://, ftps://, http://, https:// or s3://)");
    Destination d;
    d.url = url;
    const std::string_view scheme = std::string_view(url).substr(0, colon);
    bool known = false;
    for (const auto& [name, value] : kSchemes) {
        if (scheme == name) {
            d.scheme = value;
            known = true;
        }
    }
    if (!known)
        return fail("unknown scheme '" + std::string(scheme) +
                    "' (sftp, ftp, ftps, http, https or s3)");

    const std::string_view rest = std::string_view(url).substr(colon + 3);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (const std::size_t secret = userInfo.find(':'); secret != std::string_view::npos) {
            shown = url.substr(0, colon + 3 + secret + 1) + "***" + url.substr(colon + 3 + at);
            return fail("a password does not belong in the URL; keep it in ~/.netrc (ftp, "
                        "http), ssh-agent or ~/.ssh (sftp) or the AWS variables (s3)");
        }
        d.user = std::string(userInfo);
        authority = authority.substr(at + 1);
    }
    if (d.scheme == Destination::Scheme::S3 && !d.user.empty())
        return fail("an s3:// URL names a bucket, no user");
    // An IPv6 address is bracketed: its colons are no port's.
    const std::size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
    if (const std::size_t portAt =
            authority.find(':', hostEnd == std::string_view::npos ? 0 : hostEnd);
        portAt != std::string_view::npos) {
        d.port = std::string(authority.substr(portAt + 1));
        if (!allDigits(d.port))
            return fail("the port '" + d.port + "' is no number");
        authority = authority.substr(0, portAt);
    }
    d.host = std::string(authority);
    if (d.host.empty())
        return fail(d.scheme == Destination::Scheme::S3 ? "no bucket" : "no host");
    if (slash == std::string_view::npos)
        return fail("no file name at the end");
    d.path = std::string(rest.substr(slash + (d.scheme == Destination::Scheme::S3 ? 1 : 0)));
    if (d.name().empty() || d.name() == "." || d.name() == "..")
        return fail("no file name at the end");
    return d;
}

} // namespace orv
