/*
 * Drives a real prompt window through showing, fading and hiding, and reads back its geometry,
 * timer state, opacity and mask. ShowPrompt sets the text, puts the opacity at 255 and starts the
 * timer; HidePrompt hides the window and stops the timer. The fade is stepped by calling
 * Timer1Timer directly, so the expected values do not depend on elapsed time. Widgets need a
 * running QApplication, so one must exist before these tests start.
 */
#include "fm_prompt.h"

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>

namespace {

TEST(BusyPrompt, DesignValues) {
    TfmPrompt prompt;
    EXPECT_EQ(prompt.size(), QSize(532, 182));
    EXPECT_TRUE(prompt.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(prompt.palette().color(QPalette::Window), QColor(0, 255, 0));
    EXPECT_EQ(prompt.Label1->geometry(), QRect(24, 64, 488, 41));
    EXPECT_EQ(prompt.Label1->font().pixelSize(), 32);
    EXPECT_EQ(prompt.Label1->text(), QStringLiteral("正在检测网络"));
    EXPECT_EQ(prompt.Timer1->interval(), 100);
    EXPECT_FALSE(prompt.Timer1->isActive());
    EXPECT_FALSE(prompt.isVisible());
}

TEST(BusyPrompt, OpacitySwingsBetween60And255InStepsOf15) {
    TfmPrompt prompt;
    prompt.ShowPrompt(QStringLiteral("正在升级，请稍候..."));
    EXPECT_EQ(prompt.Label1->text(), QStringLiteral("正在升级，请稍候..."));
    EXPECT_EQ(prompt.Opacity(), 255);
    EXPECT_TRUE(prompt.Timer1->isActive());

    std::vector<int> seen;
    // 60 steps cover two full swings of 26 and 8 steps of a third, ending at 135, so the later
    // check for 255 shows a real reset.
    for (int i = 0; i < 60; ++i) {
        prompt.Timer1Timer();
        seen.push_back(prompt.Opacity());
    }
    std::vector<int> swing;
    // 13 values down and 13 up, with each turning point listed once: index 12 is 60, index 25 is
    // 255 and index 26 wraps to 240. The starting 255 is absent because recording begins after the
    // first step.
    for (int a = 240; a >= 60; a -= 15) swing.push_back(a);
    for (int a = 75; a <= 255; a += 15) swing.push_back(a);
    ASSERT_EQ(swing.size(), 26u);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i], swing[i % 26]);
    }

    // Showing again restarts the swing at 255.
    prompt.ShowPrompt(QStringLiteral("正在检测网络..."));
    EXPECT_EQ(prompt.Opacity(), 255);
    prompt.Timer1Timer();
    EXPECT_EQ(prompt.Opacity(), 240);
    prompt.HidePrompt();
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_FALSE(prompt.Timer1->isActive());
}

TEST(BusyPrompt, RoundedEveryTimeItIsShown) {
    TfmPrompt prompt;
    for (int showing = 0; showing < 2; ++showing) {
        SCOPED_TRACE(showing);
        // Removes any mask left by the constructor or the previous round, so the one found below
        // must come from this ShowPrompt call.
        prompt.clearMask();
        prompt.ShowPrompt(QStringLiteral("x"));
        const QRegion mask = prompt.mask();
        ASSERT_FALSE(mask.isEmpty());
        EXPECT_FALSE(mask.contains(QPoint(1, 1)));  // the corners are cut
        EXPECT_FALSE(mask.contains(QPoint(530, 180)));
        EXPECT_TRUE(mask.contains(QPoint(266, 1)));  // the edges are not
        EXPECT_TRUE(mask.contains(QPoint(1, 91)));
        EXPECT_TRUE(mask.contains(QPoint(266, 91)));
        prompt.HidePrompt();
    }
}

TEST(BusyPrompt, HideWithoutShowDoesNothing) {
    TfmPrompt prompt;
    prompt.HidePrompt();
    EXPECT_FALSE(prompt.isVisible());
    EXPECT_FALSE(prompt.Timer1->isActive());
}

TEST(BusyPrompt, CentredOnTheDesktop) {
    TfmPrompt prompt;
    prompt.ShowPrompt(QStringLiteral("x"));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // Measured against the full screen, not the area left free by panels. At 1920x1080 both
    // centres are (959, 539), as QRect rounds the half pixel of even sizes down.
    EXPECT_EQ(prompt.geometry().center(), screen.center());
    prompt.HidePrompt();
}

}  // namespace
