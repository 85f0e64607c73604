#pragma once

// Reads the pixmaps that the window style draws with before the windows are first painted,
// in a way that wakes no image plugin. Call once the application exists.
void preloadStylePixmaps();
