#pragma once

// How the C library hands freed pictures back: one file per platform (picturepages_posix.cpp,
// picturepages_win.cpp).
namespace orv {

// Called once at start-up, before any picture is loaded: makes every allocation of 1 MB or
// more its own mapping, given back to the system the moment it is freed. By default the C
// library raises that threshold to the size of the largest block freed so far, after which
// pictures and the files they are fitted from come from its heap and their pages stay with
// the process when they are freed: a long run's memory then swings by megabytes with the
// order of the pictures. Does nothing where the C library has no such setting.
void returnFreedPicturesToSystem();

} // namespace orv
