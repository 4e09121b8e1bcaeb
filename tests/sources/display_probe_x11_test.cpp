// The grabber probe under a real X server (Xvfb): a display that opens counts, one that does not
// exist does not, and a panel built with the default probe offers the screen source.
#include <QRadioButton>
#include <QScrollArea>
#include <gtest/gtest.h>
#include <memory>

#include "outside/lang.h"
#include "sources/display_probe_x11.h"
#include "sources/source_panel.h"
#include "support/env.h"

namespace velm {
namespace {

TEST(DisplayProbeX11, OpenableDisplayCountsAndAMissingOneDoesNot) {
  EXPECT_TRUE(x11_display_available());
  {
    testing::ScopedEnv bad("DISPLAY", std::string(":4917"));
    EXPECT_FALSE(x11_display_available());
  }
  {
    testing::ScopedEnv none("DISPLAY", std::nullopt);
    EXPECT_FALSE(x11_display_available());
  }
  EXPECT_TRUE(x11_display_available());
}

TEST(DisplayProbeX11, PanelWithTheDefaultProbeOffersTheScreenSource) {
  SourcePanelWidgets x;
  const SourcePanelHandles h = _panel_source({}, &x);
  std::unique_ptr<QScrollArea> page(h.page);
  EXPECT_TRUE(x.rb_screen->isEnabled());
  EXPECT_EQ(x.rb_screen->text(), t("src_screen_type"));
  {
    testing::ScopedEnv none("DISPLAY", std::nullopt);
    SourcePanelWidgets y;
    const SourcePanelHandles g = _panel_source({}, &y);
    std::unique_ptr<QScrollArea> page2(g.page);
    EXPECT_FALSE(y.rb_screen->isEnabled());
    EXPECT_EQ(y.rb_screen->text(), t("src_screen_type_no_grabber"));
  }
}

}  // namespace
}  // namespace velm
