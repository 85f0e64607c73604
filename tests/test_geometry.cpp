// Fitting, DPI rounding and the pick sequence: the arithmetic the windows rely on.
#include "dpi.h"
#include "fit.h"
#include "pick.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct FitCase {
    int cw, ch, pw, ph;
    orv::FitRect want;
};

TEST(FitRect, ScalesToLargestFitAndCentres) {
    const FitCase cases[] = {
        {600, 477, 1000, 500, {0, 88, 600, 300}},
        {600, 477, 300, 400, {121, 0, 357, 477}},
        {600, 477, 100, 100, {61, 0, 477, 477}},
        {600, 477, 4000, 3000, {0, 13, 600, 450}},
        // Too thin to show: the width truncates to 0.
        {600, 477, 1, 1000, {300, 0, 0, 477}},
        // Exactly the area's shape and size.
        {600, 477, 600, 477, {0, 0, 600, 477}},
        // Empty pictures and areas draw nothing.
        {600, 477, 0, 100, {0, 0, 0, 0}},
        {600, 477, 100, 0, {0, 0, 0, 0}},
        {0, 0, 100, 100, {0, 0, 0, 0}},
        // 100 megapixels in a wide window: the products pass 2^31.
        {3840, 2160, 10000, 10000, {840, 0, 2160, 2160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << " <- " << c.pw << "x" << c.ph);
        const orv::FitRect got = orv::fitRect(c.cw, c.ch, c.pw, c.ph);
        EXPECT_EQ(got.x, c.want.x);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
    }
}

TEST(ScalePixels, RoundsHalvesToEven) {
    struct Case {
        int v;
        double dpi;
        int want;
    };
    const Case cases[] = {
        {509, 96, 509},  {363, 96, 363},  {509, 120, 636}, {363, 120, 454}, {600, 120, 750},
        {477, 120, 596}, {509, 144, 764}, {363, 144, 544}, {600, 144, 900}, {477, 144, 716},
        {1, 144, 2},     {3, 144, 4},     {5, 144, 8},     {0, 144, 0},     {25, 120, 31},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::scalePixels(c.v, orv::scaleFactorFor(c.dpi)), c.want)
            << c.v << " at " << c.dpi << " dpi";
}

TEST(Picker, FollowsTheFixedSequence) {
    orv::Picker three;
    std::vector<std::size_t> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(three.pick(3));
    EXPECT_EQ(got, (std::vector<std::size_t>{1, 1, 2, 2, 1}));

    orv::Picker ten;
    EXPECT_EQ(ten.pick(10), 5u);
}

TEST(Picker, DrawsOnceEvenFromAnEmptyList) {
    orv::Picker a;
    orv::Picker b;
    EXPECT_EQ(a.pick(0), 0u);
    b.pick(3);
    // Both have drawn once, so they go on in step.
    EXPECT_EQ(a.pick(1000), b.pick(1000));
}

TEST(PickIndex, StaysInRangeAtTheExtremes) {
    EXPECT_EQ(orv::pickIndex(0, 7), 0u);
    EXPECT_EQ(orv::pickIndex(0xFFFFFFFFu, 7), 6u);
    EXPECT_EQ(orv::pickIndex(0xFFFFFFFFu, 1), 0u);
    EXPECT_EQ(orv::pickIndex(0x80000000u, 2), 1u);
}

} // namespace
