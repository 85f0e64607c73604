#pragma once

#include <optional>
#include <string>

namespace orv {

// Where a picture is published, read from a URL of the forms users know from curl and the S3
// tools: sftp://user@host[:port]/path/name, ftp:// and ftps:// alike, http(s)://host/path/name
// for WebDAV, s3://bucket/key.
struct Destination {
    enum class Scheme { Sftp, Ftp, Ftps, WebDav, S3 };
    Scheme scheme = Scheme::Sftp;
    std::string url;  // as given (it holds no secret: readDestination refuses passwords)
    std::string user; // empty: the server's or the credentials' default
    std::string host; // for S3, the bucket
    std::string port; // empty: the scheme's own
    std::string path; // from the first '/' after the host on; for S3 the key, without it

    // The folder part of `path` (up to and including its last '/') and the file name after it.
    std::string folder() const;
    std::string name() const;
    // The name under which the picture is uploaded before it replaces the file: in the same
    // folder, so that the replacement is a rename on the server, and always the same, so that
    // one left by a failure is overwritten and renamed away by the next publish.
    std::string temporaryName() const;
};

// Reads `url` into a destination, or returns nothing and sets `whyNot` to one line for the
// user: an unknown scheme, no host, no file name, or a password inside the URL (passwords
// belong in ~/.netrc, ssh-agent or the environment, never on a command line).
std::optional<Destination> readDestination(const std::string& url, std::string* whyNot);

} // namespace orv
