// A session card's actions on a live session of the real host controller, whose viewer is a real
// viewer-role channel: what the viewer hears when the Mac's user switches the mode or ends it.
#include <gtest/gtest.h>

#include <memory>

#include "support/host/SessionRig.hpp"
#include "ui/UiContext.hpp"
#include "ui/overview/SessionCardModel.hpp"

namespace brivel::ui {
namespace {

using test::phone;

class SessionCardTest : public ::testing::Test {
protected:
    SessionCardTest() {
        context->mainQueue = rig.main;
        context->host = rig.host;
        setUiContext(context);
        rig.account->keys = {{"A", Bytes(32, 1)}, {"B", Bytes(32, 2)}};
        rig.accountLists({phone("A", "Ann"), phone("B", "Bob")});
    }
    ~SessionCardTest() override { setUiContext(nullptr); }

    test::SessionRig rig;
    std::shared_ptr<UiContext> context = std::make_shared<UiContext>();
};

TEST_F(SessionCardTest, ModeButtonSwitchesTheLiveSessionBackAndForth) {
    auto ann = rig.connect("A", TransportKind::lan, "Ann");
    rig.start(ann, SessionMode::view);
    SessionCardModel card;
    card.setKey("A");
    ASSERT_TRUE(card.present());
    EXPECT_EQ(card.title(), "Ann is watching this screen");
    EXPECT_EQ(card.modeLabel(), "Allow control");
    const auto before = ann.controlStates().size();

    card.switchMode();
    rig.run();
    EXPECT_EQ(rig.host->sessions->at("A").mode, SessionMode::control);
    ASSERT_EQ(ann.controlStates().size(), before + 1);
    EXPECT_EQ(ann.controlStates().back(), SessionMode::control);
    EXPECT_EQ(card.title(), "Ann is controlling this Mac");
    EXPECT_EQ(card.modeLabel(), "Switch to view only");

    card.switchMode();
    rig.run();
    EXPECT_EQ(ann.controlStates().back(), SessionMode::view);
    EXPECT_EQ(card.modeLabel(), "Allow control");
}

// Two presses before the card goes away: the viewer hears one `ended`, the other session lives on.
TEST_F(SessionCardTest, EndPressedTwiceEndsTheSessionOnce) {
    auto ann = rig.connect("A", TransportKind::lan, "Ann");
    auto bob = rig.connect("B", TransportKind::usb, "Bob");
    rig.start(ann);
    rig.start(bob);
    SessionCardModel card;
    card.setKey("A");
    card.end();
    card.end();
    rig.settle();
    card.end();  // gone by now: nothing
    rig.settle();

    EXPECT_EQ(ann.endings(), std::vector<std::string>{"Ended on the Mac"});
    EXPECT_FALSE(card.present());
    EXPECT_EQ(rig.host->sessions->count("A"), 0u);
    EXPECT_EQ(rig.host->sessions->count("B"), 1u);
    EXPECT_TRUE(bob.endings().empty());
}

TEST_F(SessionCardTest, EndWithoutALiveSessionDoesNothing) {
    auto ann = rig.connect("A", TransportKind::lan, "Ann");
    rig.start(ann);
    SessionCardModel card;
    card.setKey("B");
    card.end();
    card.switchMode();
    rig.settle();
    EXPECT_TRUE(ann.endings().empty());
    EXPECT_EQ(rig.host->sessions->size(), 1u);
    EXPECT_EQ(rig.host->sessions->at("A").mode, SessionMode::view);
}

}  // namespace
}  // namespace brivel::ui
