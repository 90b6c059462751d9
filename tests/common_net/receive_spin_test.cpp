#include "common/receive_spin.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rilo::common {
namespace {

// Longer than any wait of these tests: a spin that does not end where it should shows as a
// wrong result, not as a slow pass.
constexpr uint32_t kLongSpin = 30'000'000;

struct SocketPair {
  int near = -1, far = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      near = fds[0];
      far = fds[1];
    }
  }
  ~SocketPair() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
  void CloseFar() {
    close(far);
    far = -1;
  }
  void Send(std::string_view bytes) const {
    ASSERT_EQ(send(far, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
};

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Drain(int fd) {
  char buf[64];
  const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return r > 0 ? std::string(buf, size_t(r)) : std::string();
}

TEST(ReceiveSpin, EndsWithWhatTheSocketBringsWhileItSpins) {
  struct Case {
    const char* name;
    bool close_peer;  // else send bytes
  } cases[] = {{"bytes", false}, {"peer closed", true}};
  for (const auto& k : cases) {
    SocketPair s;
    ReceiveSpin spin(kLongSpin);
    std::thread peer([&] {
      Pause(20);
      if (k.close_peer)
        s.CloseFar();
      else
        s.Send("abc");
    });
    char buf[16] = {};
    const ssize_t r = spin.Recv(s.near, buf, sizeof buf);
    peer.join();
    if (k.close_peer) {
      EXPECT_EQ(r, 0) << k.name;
    } else {
      ASSERT_EQ(r, 3) << k.name;
      EXPECT_EQ(std::string(buf, 3), "abc");
    }
    EXPECT_TRUE(spin.hot()) << k.name;
    EXPECT_EQ(ReceiveSpinThreadsNow(), 0) << k.name << ": the spin slot was given back";
  }
}

TEST(ReceiveSpin, NeverSpinsPastTheWaitLimit) {
  SocketPair s;
  ReceiveSpin spin(kLongSpin);
  std::thread peer([&] {
    Pause(500);
    s.Send("late");
  });
  char buf[16];
  errno = 0;
  EXPECT_EQ(spin.Recv(s.near, buf, sizeof buf, 30), -1) << "the bytes came after the limit";
  EXPECT_EQ(errno, EAGAIN);
  peer.join();
  EXPECT_EQ(Drain(s.near), "late") << "left for the caller's own wait";
  EXPECT_EQ(ReceiveSpinThreadsNow(), 0);
}

TEST(ReceiveSpin, AConnectionThatWaitedLongSleepsAtOnceUntilAWaitIsShortAgain) {
  SocketPair s;
  ReceiveSpin spin(20'000);  // 20 ms
  char buf[16];
  EXPECT_EQ(spin.Recv(s.near, buf, sizeof buf), -1);  // nothing came within the spin
  EXPECT_FALSE(spin.hot());
  // Cold: the next wait does not even look, though bytes are there.
  s.Send("x");
  errno = 0;
  EXPECT_EQ(spin.Recv(s.near, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The caller's own receive finds them at once: a short wait makes the connection hot again.
  EXPECT_EQ(Drain(s.near), "x");
  spin.Arrived();
  EXPECT_TRUE(spin.hot());
  s.Send("y");
  ASSERT_EQ(spin.Recv(s.near, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'y');
  // Arrived without an open wait changes nothing.
  spin.Arrived();
  EXPECT_TRUE(spin.hot());
}

TEST(ReceiveSpin, OffNeverTouchesTheSocket) {
  SocketPair s;
  ReceiveSpin spin(0);
  s.Send("z");
  char buf[4];
  errno = 0;
  EXPECT_EQ(spin.Recv(s.near, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(Drain(s.near), "z");
}

TEST(ReceiveSpin, NoMoreThreadsSpinThanTheCap) {
  const int cap = ReceiveSpinCap();
  ASSERT_GE(cap, 1);
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::thread> spinners;
  std::vector<ssize_t> results(size_t(cap), -2);
  for (int i = 0; i < cap; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    spinners.emplace_back([&, i] {
      ReceiveSpin spin(kLongSpin);
      char buf[4];
      results[size_t(i)] = spin.Recv(pairs[size_t(i)]->near, buf, sizeof buf);
    });
  }
  for (int i = 0; i < 10000 && ReceiveSpinThreadsNow() < cap; ++i) Pause(1);
  ASSERT_EQ(ReceiveSpinThreadsNow(), cap);
  // One more hot connection with bytes waiting: over the cap it leaves them to a plain wait.
  SocketPair extra;
  extra.Send("w");
  ReceiveSpin spin(kLongSpin);
  char buf[4];
  errno = 0;
  EXPECT_EQ(spin.Recv(extra.near, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(spin.hot()) << "a wait that could not spin says nothing about the peer";
  for (auto& p : pairs) p->CloseFar();
  for (auto& t : spinners) t.join();
  for (ssize_t r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(ReceiveSpinThreadsNow(), 0);
  // With the slots free again the same wait takes the bytes.
  EXPECT_EQ(spin.Recv(extra.near, buf, sizeof buf), 1);
}

TEST(ReceiveSpin, NoneSpinsWhileManyConnectionsAreHot) {
  const int limit = 2 * ReceiveSpinCap();
  SocketPair s;
  s.Send("v");
  ReceiveSpin spin(kLongSpin);
  {
    std::vector<std::unique_ptr<ReceiveSpin>> busy;
    while (ReceiveSpinHotNow() <= limit) busy.push_back(std::make_unique<ReceiveSpin>(kLongSpin));
    char buf[4];
    errno = 0;
    EXPECT_EQ(spin.Recv(s.near, buf, sizeof buf), -1) << "past the limit the bytes wait";
    EXPECT_EQ(errno, EAGAIN);
    // A connection that ends or stops spinning is hot no more.
    busy.back()->Start(0);
    busy.pop_back();
    EXPECT_EQ(ReceiveSpinHotNow(), limit);
  }
  EXPECT_EQ(ReceiveSpinHotNow(), 1);
  char buf[4];
  EXPECT_EQ(spin.Recv(s.near, buf, sizeof buf), 1) << "few hot connections again";
  spin.Start(0);
  EXPECT_EQ(ReceiveSpinHotNow(), 0);
}

}  // namespace
}  // namespace rilo::common
