#include <gtest/gtest.h>

#include "internal/agent/harness.h"

namespace agent::testing {
namespace {

TEST(Control, ExtractPeerPrefix) {
  struct Case {
    std::string id, peer, want;
  } cases[] = {
      {"p12:exec-1", "", "p12"}, {"p:x", "", ""},   {"px1:y", "", ""},   {"12:y", "", ""},
      {"p12", "", ""},           {"p7:a", "p9", "p9"}, {"anything", "p7", "p7"}, {"p1:2:3", "", "p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.peer);
    EXPECT_EQ(extractPeerPrefix(c.id, c.peer), c.want);
  }
}

proto::Msg lockMsg(bool locked, uint64_t epoch, std::vector<std::string> allow = {}) {
  proto::Msg m = msg("control_lock");
  m.locked = locked;
  m.epoch = epoch;
  m.allowPeers = std::move(allow);
  m.holderName = "Анна";
  m.reason = "takeover";
  return m;
}

TEST(Control, LockRefusesOthersAndFollowsEpochs) {
  Harness h;
  Agent& a = *h.agent;
  EXPECT_FALSE(a.peerBlocked(""));
  a.handleControlLock(lockMsg(true, 7, {"p1", ""}));
  EXPECT_FALSE(a.peerBlocked("p1"));
  EXPECT_TRUE(a.peerBlocked("p2"));
  EXPECT_TRUE(a.peerBlocked(""));  // an empty allowed entry does not allow unknown peers

  a.handleControlLock(lockMsg(false, 5));  // stale
  EXPECT_TRUE(a.peerBlocked("p2"));
  a.handleControlLock(lockMsg(true, 7, {"p2"}));  // same epoch applies
  EXPECT_TRUE(a.peerBlocked("p1"));
  a.handleControlLock(lockMsg(false, 0));  // epoch 0 always applies
  EXPECT_FALSE(a.peerBlocked("p1"));
  EXPECT_TRUE(h.audited("control_lock: locked=false epoch=0 holder=Анна"));
  a.handleControlLock(lockMsg(true, 1, {"p1"}));
  a.resetControlLock();
  EXPECT_FALSE(a.peerBlocked("p2"));
}

TEST(Control, LockCancelsTheExcludedOperatorsWork) {
  Harness h;
  Agent& a = *h.agent;
  std::vector<std::string> cancelled;
  std::mutex mu;
  auto reg = [&](const std::string& id) {
    return a.registerExecCancel(id, [&, id] {
      std::lock_guard g(mu);
      cancelled.push_back(id);
    });
  };
  reg("p1:keep");
  reg("p2:kill");
  a.handleControlLock(lockMsg(true, 2, {"p1"}));
  EXPECT_EQ(cancelled, std::vector<std::string>{"p2:kill"});
  EXPECT_TRUE(h.audited("control_lock: locked=true epoch=2 holder=Анна reason=takeover cancelledExecs=1"));
  EXPECT_GE(h.modifierReleases(), 1);
  a.cancelAllExecs();
  EXPECT_EQ(cancelled, (std::vector<std::string>{"p2:kill", "p1:keep"}));
}

TEST(Control, CancelByTargetOrPeer) {
  Harness h;
  Agent& a = *h.agent;
  std::vector<std::string> cancelled;
  for (const char* id : {"p3:a", "p3:b", "p30:c", "x"}) {
    a.registerExecCancel(id, [&cancelled, id] { cancelled.push_back(id); });
  }
  proto::Msg byPeer = msg("cancel");
  byPeer.peerId = "p3";
  a.handleCancel(byPeer);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"p3:a", "p3:b"}));
  EXPECT_TRUE(h.audited("cancel: target=\"\" peer=\"p3\" cancelled=2"));

  proto::Msg byTarget = msg("cancel");
  byTarget.targetId = "p3:a";  // already gone: nothing, no audit line
  a.handleCancel(byTarget);
  byTarget.targetId = "x";
  a.handleCancel(byTarget);
  EXPECT_EQ(cancelled.back(), "x");
  auto lines = h.auditLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("cancel:"); }), 2);
}

TEST(Control, ARegistrationOnlyRemovesItself) {
  Harness h;
  Agent& a = *h.agent;
  int first = 0, second = 0;
  auto t1 = a.registerExecCancel("p1:same", [&] { ++first; });
  auto t2 = a.registerExecCancel("p1:same", [&] { ++second; });
  a.unregisterExecCancel("p1:same", t1);  // the older command ends: the newer stays registered
  a.cancelAllExecs();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(a.registerExecCancel("", [] {}), 0u);
}

}  // namespace
}  // namespace agent::testing
