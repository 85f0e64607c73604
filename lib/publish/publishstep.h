#pragma once

#include "destination.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace orv {

// What every destination of a run shares: the S3 endpoint and region, the Cache-Control that
// S3 objects are given, the SSH known-hosts file, and how long a silent server is waited for.
struct PublishSettings {
    std::string s3Endpoint; // empty: AWS itself, https://s3.REGION.amazonaws.com
    std::string s3Region = "us-east-1";
    std::string cacheControl = ORVANTA_CACHE_CONTROL; // the site's own policy
    std::string sshKnownHosts; // empty: ssh's own (~/.ssh/known_hosts and the system's)
    int connectSeconds = 10;
    // A server that sends or takes nothing for this long fails the publish.
    int silentSeconds = 20;
};

// Whether this build can publish at all (it cannot without libcurl); readies the library for
// the workers on the first call.
bool canPublish();

// Publishes `bytes` to `destination` so that a reader there sees the old picture or the new
// one, never a part or none. Returns an empty text when it worked, else one line naming the
// destination (without secrets) and the cause, the same line for the same cause. Gives up
// within about a second once `stop` is requested. Blocks; call it off the GUI thread.
std::string publishOnce(const Destination& destination, const PublishSettings& settings,
                        std::string_view bytes, std::stop_token stop);

// The OpenSSH sftp client's part of publishOnce for sftp:// destinations (a file per platform).
std::string publishBySftp(const Destination& destination, const PublishSettings& settings,
                          std::string_view bytes, std::stop_token stop);

} // namespace orv
