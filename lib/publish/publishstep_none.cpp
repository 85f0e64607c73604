#include "publishstep.h"

namespace orv {

// Built without libcurl: the command line refuses --publish, so this is never reached.
bool canPublish() {
    return false;
}

std::string publishOnce(const Destination& destination, const PublishSettings&, std::string_view,
                        std::stop_token) {
    return "cannot publish to " + destination.url + ": this build has no libcurl";
}

} // namespace orv
