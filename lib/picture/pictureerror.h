#pragma once

#include <stdexcept>

namespace orv {

// A picture that could not be loaded; what() is the message the user is shown.
class PictureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace orv
