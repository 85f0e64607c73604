#pragma once

class QWidget;

// The factor by which this run's windows grow: the screen's logical DPI over 96, read once
// and fixed for the run, like a program that is aware of the system DPI but not per monitor.
double formScaleFactor();

// Scales a window built at 96 DPI: the window keeps `left`/`top` and its client size, and
// every control not placed by a layout its left, top, width and height, are multiplied by
// `factor` and rounded halves to even. Controls in a layout follow their parent. Fonts are
// given in points, so they already follow the logical DPI by the same factor.
void scaleForm(QWidget* form, int left, int top, double factor);
