#include "pick.h"

namespace orv {

Picker& programPicker() {
    static Picker picker;
    return picker;
}

} // namespace orv
