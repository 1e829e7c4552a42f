// The overview pane's texts and decisions, read through its models from the host's and the
// account's published values.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVariantMap>

#include <map>
#include <string>
#include <vector>

#include "support/ui/UiTestHost.hpp"
#include "ui/overview/OverviewModel.hpp"
#include "ui/overview/PermissionsModel.hpp"
#include "ui/overview/SessionCardModel.hpp"

namespace brivel::ui {
namespace {

using ReadyMap = std::map<HostController::ChannelID, HostController::ReadyPhone>;

// Builds a snapshot with only viewer, transport and mode chosen; the rates are fixed at 60 fps and
// 8 Mbps, so cases that check titles all share the same numbers.
SessionSnapshot session(std::string viewer, TransportKind transport = TransportKind::lan,
                        SessionMode mode = SessionMode::view) {
    SessionSnapshot s;
    s.viewerName = std::move(viewer);
    s.transport = transport;
    s.mode = mode;
    s.fps = 60;
    s.mbps = 8;
    return s;
}

// A pair with only its id and viewer name set. The tests use it only to make the published pairs
// list non-empty.
HostPair pair(std::string id, std::string name) {
    HostPair p;
    p.pairID = std::move(id);
    p.viewerName = std::move(name);
    return p;
}

// A channel id for the ready table: its order is the order of these addresses.
HostController::ChannelID channel(std::uintptr_t n) { return reinterpret_cast<HostController::ChannelID>(n * 16); }

// One list-model row reduced to its three text keys, so a whole row compares with == and a failed
// expectation prints it through PrintTo.
struct Row {
    std::string title, dot, detail;
    bool operator==(const Row&) const = default;
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.title << " [" << row.dot << "] " << row.detail; }

// Reads "title", "dot" and "detail" from each map in list order. Any other key, such as "missing",
// is dropped here, so it has to be checked separately.
std::vector<Row> rowsOf(const QVariantList& list) {
    std::vector<Row> rows;
    for (const auto& value : list) {
        const auto map = value.toMap();
        rows.push_back({map["title"].toString().toStdString(), map["dot"].toString().toStdString(),
                        map["detail"].toString().toStdString()});
    }
    return rows;
}

// h is declared before host, so the reference binds to a controller that already exists and
// outlives it.
class OverviewModelTest : public ::testing::Test {
protected:
    test::UiTestHost h;
    HostController& host = *h.host;
};

TEST_F(OverviewModelTest, HeaderFollowsTheNumberOfLiveSessions) {
    OverviewModel model;
    // With no sessions published yet, the header shows the idle texts.
    EXPECT_EQ(model.title(), "Ready");
    EXPECT_EQ(model.detail(), "Studio is waiting for your iPhone or iPad. Open Mirrova on it and pick this Mac.");

    const std::string busy =
        "Studio is being used from your devices. You can stop any of them here or from the menu bar.";
    struct Case {
        std::map<std::string, SessionSnapshot> sessions;
        std::string title;
    };
    const std::vector<Case> cases = {
        {{{"A", session("Ann")}}, "In use"},
        {{{"A", session("Ann")}, {"B", session("Bob")}}, "2 devices connected"},
        {{{"A", session("Ann")}, {"B", session("Bob")}, {"C", session("Cy")}}, "3 devices connected"},
    };
    // The spy is attached after construction, so the initial state is not counted; only the three
    // sets below are.
    QSignalSpy changed(&model, &OverviewModel::changed);
    for (const auto& c : cases) {
        // Each case publishes a different map, and both texts are read straight after the set.
        host.sessions.set(c.sessions);
        EXPECT_EQ(model.title().toStdString(), c.title);
        EXPECT_EQ(model.detail().toStdString(), busy);
    }
    // Three sets give exactly three emissions: one per published change, not one per property that
    // changed.
    EXPECT_EQ(changed.count(), 3);
    host.sessions.set({});
    EXPECT_EQ(model.title(), "Ready");
}

// The card is shown unless both permissions are granted. Its rows keep a fixed order, screen first
// and then input, whatever each one's state.
TEST_F(OverviewModelTest, PermissionsCardShowsUntilBothAreGranted) {
    OverviewModel overview;
    PermissionsModel card;
    struct Case {
        bool screen, input, shown;
        std::vector<Row> rows;
    };
    const Row screenOn{"Screen Recording", "on", "Allowed"};
    const Row screenOff{"Screen Recording", "off", "So your devices can see this screen"};
    const Row inputOn{"Accessibility", "on", "Allowed"};
    const Row inputOff{"Accessibility", "off", "So your devices can move the pointer and type"};
    const std::vector<Case> cases = {
        {true, true, false, {screenOn, inputOn}},
        {true, false, true, {screenOn, inputOff}},
        {false, true, true, {screenOff, inputOn}},
        {false, false, true, {screenOff, inputOff}},
    };
    for (const auto& c : cases) {
        host.screenAccess.set(c.screen);
        host.inputAccess.set(c.input);
        // Shown in three of the four cases; only true/true hides it.
        EXPECT_EQ(overview.showPermissions(), c.shown) << c.screen << c.input;
        EXPECT_EQ(rowsOf(card.rows()), c.rows) << c.screen << c.input;
        const auto rows = card.rows();
        // "missing" is the inverse of the grant for the row at that fixed index.
        EXPECT_EQ(rows[0].toMap()["missing"].toBool(), !c.screen);
        EXPECT_EQ(rows[1].toMap()["missing"].toBool(), !c.input);
    }
    // Both labels are the same in every state, so they are checked once after the loop.
    EXPECT_EQ(card.label(), "Finish setting up");
    EXPECT_EQ(card.allowLabel(), "Allow");
}

// "Allow" asks through the host; with no settings page to open here, it reads both permissions
// again at once, so a grant shows without waiting for the periodic check.
TEST_F(OverviewModelTest, AllowAsksAndReadsThePermissionsAgain) {
    // The fake starts with both permissions denied. refreshPermissions copies that into the host's
    // published values before the card is built.
    h.permissions->screen = false;
    h.permissions->input = false;
    host.refreshPermissions();
    PermissionsModel card;
    // The fake grants on request, so the read that follows allow sees true.
    h.permissions->screenAfterRequest = true;
    card.allow("screen");
    EXPECT_EQ(h.permissions->screenRequests, 1);
    EXPECT_TRUE(*host.screenAccess);
    // complete stays false while input is still denied.
    EXPECT_FALSE(card.complete());

    h.permissions->inputAfterRequest = true;
    card.allow("input");
    EXPECT_EQ(h.permissions->inputRequests, 1);
    EXPECT_TRUE(*host.inputAccess);
    EXPECT_TRUE(card.complete());
}

TEST_F(OverviewModelTest, ReachabilityRows) {
    const std::string sharp = "The sharpest picture with the least delay";
    const std::string noRelay = "Can’t reach the relay. Retrying";
    const std::string anywhere = "Reachable from anywhere, end-to-end encrypted";
    const std::string signInFirst = "Ready once you sign in on an iPhone or iPad";
    struct Case {
        const char* name;
        ReadyMap ready;
        int usb;
        bool lan;
        int relays;
        bool paired;
        std::vector<Row> rows;
    };
    // Cable is "on" only for a ready phone whose transport is usb; the first such entry in channel
    // order names the card, so a lan-only ready phone gives the plugged-in hint. Wi-Fi follows
    // lanReady, with "Starting…" until then. Internet's dot follows the relay count: 0 is off with
    // the retry text, and any positive count is on. Without pairs, the text is always the sign-in
    // hint.
    const std::vector<Case> cases = {
        {"nothing yet", {}, 0, false, 0, true,
         {{"Cable", "off", sharp}, {"Wi-Fi", "off", "Starting…"}, {"Internet", "off", noRelay}}},
        {"all up", {}, 0, true, 2, true,
         {{"Cable", "off", sharp}, {"Wi-Fi", "on", "Visible on this network as Studio"}, {"Internet", "on", anywhere}}},
        {"no pairs, no relay", {}, 0, true, 0, false,
         {{"Cable", "off", sharp}, {"Wi-Fi", "on", "Visible on this network as Studio"}, {"Internet", "off", signInFirst}}},
        // Without pairs the text waits for a sign-in whatever the relay count says.
        {"no pairs, relay counted", {}, 0, true, 1, false,
         {{"Cable", "off", sharp}, {"Wi-Fi", "on", "Visible on this network as Studio"}, {"Internet", "on", signInFirst}}},
        {"plugged in, no channel", {{channel(1), {"Ann", TransportKind::lan}}}, 1, false, 0, true,
         {{"Cable", "off", "Plugged in. Open Mirrova on the device"}, {"Wi-Fi", "off", "Starting…"},
          {"Internet", "off", noRelay}}},
        {"ready over the cable", {{channel(1), {"Ann", TransportKind::usb}}}, 1, false, 0, true,
         {{"Cable", "on", "Ann is plugged in and ready"}, {"Wi-Fi", "off", "Starting…"}, {"Internet", "off", noRelay}}},
        // The table's own order picks the name, whatever the attached count says.
        {"two over the cable",
         {{channel(3), {"Cy", TransportKind::usb}}, {channel(1), {"Ann", TransportKind::relay}},
          {channel(2), {"Bob", TransportKind::usb}}},
         0, false, 0, true,
         {{"Cable", "on", "Bob is plugged in and ready"}, {"Wi-Fi", "off", "Starting…"}, {"Internet", "off", noRelay}}},
    };
    OverviewModel model;
    // Every case sets all five inputs, so nothing carries over from the previous case.
    for (const auto& c : cases) {
        host.readyPhones.set(c.ready);
        host.usbPhones.set(c.usb);
        host.lanReady.set(c.lan);
        host.relayOnline.set(c.relays);
        // Only whether the list is empty matters here.
        host.pairs.set(c.paired ? std::vector<HostPair>{pair("A", "Ann")} : std::vector<HostPair>{});
        EXPECT_EQ(rowsOf(model.reachRows()), c.rows) << c.name;
    }
    EXPECT_EQ(model.reachLabel(), "How your devices can reach this Mac");
}

TEST_F(OverviewModelTest, GetTheAppCardOnlyWithoutPairsAndNamesTheUser) {
    OverviewModel model;
    // A fresh host has no pairs, so the card shows, and with no one signed in the text says "you".
    EXPECT_TRUE(model.showGetApp());
    EXPECT_EQ(model.getAppTitle(), "Get Mirrova on your iPhone or iPad");
    EXPECT_EQ(model.getAppText(),
              "Download it from the App Store and sign in as you. It appears here straight away.");

    // The text uses the display name, not the email.
    h.signIn("ada@example.com", "Ada Lovelace");
    EXPECT_EQ(model.getAppText(),
              "Download it from the App Store and sign in as Ada Lovelace. It appears here straight away.");

    // The card follows the pairs list both ways: hidden while any pair exists and shown again once
    // it is emptied.
    host.pairs.set({pair("A", "Ann")});
    EXPECT_FALSE(model.showGetApp());
    host.pairs.set({});
    EXPECT_TRUE(model.showGetApp());

    // Signing out while the pane shows: the snapshot goes first.
    h.account->clearLocal();
    EXPECT_EQ(model.getAppText(),
              "Download it from the App Store and sign in as you. It appears here straight away.");
}

// Cards are listed by viewer name, then pair id; a snapshot that only changes the rates leaves
// the list alone, so the cards are not rebuilt every second.
TEST_F(OverviewModelTest, SessionCardsInTheOneOrderAndOnlyRebuiltWhenTheListChanges) {
    OverviewModel model;
    // Only sessionKeysChanged is spied on; rate updates may still emit the general change signal.
    QSignalSpy keys(&model, &OverviewModel::sessionKeysChanged);
    host.sessions.set({{"Z", session("Ann")}, {"B", session("Cy")}, {"A", session("Ann")}});
    // Keys A and Z share a viewer name, so the pair id breaks the tie; B's viewer name sorts after
    // theirs.
    EXPECT_EQ(model.sessionKeys(), QStringList({"A", "Z", "B"}));
    EXPECT_EQ(keys.count(), 1);

    // A copy of the published map; editing it does not change the host until it is set again.
    auto faster = *host.sessions;
    faster["A"].mbps = 20;
    host.sessions.set(faster);
    // Only the rate changed, so the keys are the same and no signal is emitted.
    EXPECT_EQ(keys.count(), 1);

    faster.erase("Z");
    host.sessions.set(faster);
    EXPECT_EQ(model.sessionKeys(), QStringList({"A", "B"}));
    // Removing a key changes the list, which gives the second emission.
    EXPECT_EQ(keys.count(), 2);
}

TEST_F(OverviewModelTest, SessionCardTexts) {
    auto make = [](SessionMode mode, bool isVirtual) {
        auto s = session("Ann", TransportKind::lan, mode);
        s.isVirtual = isVirtual;
        return s;
    };
    struct TitleCase {
        SessionSnapshot snap;
        std::string title, modeLabel;
    };
    // A virtual session gets the extra-display title in either mode, but the mode button's label
    // still follows the mode.
    const std::vector<TitleCase> titles = {
        {make(SessionMode::view, false), "Ann is watching this screen", "Allow control"},
        {make(SessionMode::control, false), "Ann is controlling this Mac", "Switch to view only"},
        {make(SessionMode::view, true), "Ann is an extra display", "Allow control"},
        {make(SessionMode::control, true), "Ann is an extra display", "Switch to view only"},
    };
    SessionCardModel card;
    card.setKey("A");
    // The key is set before any session exists, so the card is not present yet.
    EXPECT_FALSE(card.present());
    for (const auto& c : titles) {
        // Each set replaces the whole map, and the card reads the entry under its own key.
        host.sessions.set({{"A", c.snap}});
        EXPECT_TRUE(card.present());
        EXPECT_EQ(card.title().toStdString(), c.title);
        EXPECT_EQ(card.modeLabel().toStdString(), c.modeLabel);
    }
    // The dot and the end label do not depend on the mode; they are read after the last case.
    EXPECT_EQ(card.dot(), "pulsing");
    EXPECT_EQ(card.endLabel(), "End");

    auto detail = [](TransportKind kind, bool audio, int fps, double mbps, bool connected = true) {
        auto s = session("Ann", kind);
        s.audio = audio;
        s.fps = fps;
        s.mbps = mbps;
        s.connected = connected;
        return s;
    };
    struct DetailCase {
        SessionSnapshot snap;
        std::string detail;
    };
    // The detail is the transport name, then "sound on" only when audio is on, then fps, then Mbps
    // with one decimal: 12.34 gives 12.3, 0.05 gives 0.1, and 123.96 gives 124.0. When the session
    // is not connected, the whole line becomes "Reconnecting…".
    const std::vector<DetailCase> details = {
        {detail(TransportKind::lan, true, 60, 12.34), "Wi-Fi · sound on · 60 fps · 12.3 Mbps"},
        {detail(TransportKind::usb, false, 30, 0), "USB · 30 fps · 0.0 Mbps"},
        {detail(TransportKind::relay, true, 0, 0.05), "Internet · sound on · 0 fps · 0.1 Mbps"},
        {detail(TransportKind::relay, false, 24, 123.96), "Internet · 24 fps · 124.0 Mbps"},
        {detail(TransportKind::usb, true, 60, 12.34, false), "Reconnecting…"},
    };
    for (const auto& c : details) {
        host.sessions.set({{"A", c.snap}});
        EXPECT_EQ(card.detail().toStdString(), c.detail);
    }

    // The session goes: the card keeps its last texts until its list drops it.
    host.sessions.set({});
    EXPECT_FALSE(card.present());
    // The last detail case was the disconnected one, so that text stays after the session is
    // removed.
    EXPECT_EQ(card.detail(), "Reconnecting…");
}

}  // namespace
}  // namespace brivel::ui
