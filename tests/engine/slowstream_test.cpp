// Bodies that come slowly: each piece must reach the client as it arrives, and a transfer that
// keeps moving must not be cut by the transfer timeout however long it takes in all.

#include <csignal>
#include <future>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support.h"

namespace engine_test {
namespace {

using namespace std::chrono_literals;

// Lines "sent PATH KEY TIME" of fixtures/trickle.py: when each piece left the origin. The origin
// is stopped first, so that its output ends.
std::map<std::string, double> sentTimes(Child& origin) {
  origin.kill(SIGTERM);
  std::map<std::string, double> out;
  for (;;) {
    std::istringstream line(origin.readLine());
    std::string word, path, key;
    double time = 0;
    if (!(line >> word >> path >> key >> time)) break;
    out[path + " " + key] = time;
  }
  return out;
}

struct Arrival {
  std::string bytes;                       // all that came after the head
  std::vector<std::pair<std::size_t, double>> marks;  // (bytes received so far, when)
  // When the text first stood complete among the received bytes; negative if never.
  double when(const std::string& text) const {
    std::size_t at = bytes.find(text);
    if (at == std::string::npos) return -1;
    for (const auto& [upTo, time] : marks)
      if (upTo >= at + text.size()) return time;
    return -1;
  }
};

Arrival parseArrival(const std::string& out) {
  Arrival arrival;
  std::istringstream lines(out);
  double time;
  std::string hex;
  while (lines >> time >> hex) {
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      arrival.bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    arrival.marks.emplace_back(arrival.bytes.size(), time);
  }
  return arrival;
}

TEST(SlowStreams, EachPieceReachesTheClientAsItArrives) {
  TempDir dir;
  TestPki pki(dir.path);
  Child plainOrigin({python(), fixture("trickle.py")});
  Child secureOrigin({python(), fixture("trickle.py"), "--cert", pki.originCert.string(), "--key",
                      pki.originKey.string()});
  std::string plainPort = plainOrigin.readLine(), securePort = secureOrigin.readLine();
  ASSERT_FALSE(plainPort.empty());
  ASSERT_FALSE(securePort.empty());
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  engine::StartOptions options;
  // Shorter than each body takes in all, longer than the pause between two of its pieces.
  options.transferTimeout = 3s;
  options.wantBody = [](std::string_view url) { return url.find("want") != std::string_view::npos; };
  ASSERT_TRUE(engine.start(0, recorder.handler(), options));

  const int pieces = 5;
  std::string events;
  for (int i = 0; i < pieces; ++i) events += "data: event " + std::to_string(i) + "\n\n";
  struct Case {
    bool secure;
    std::string path;
    bool wanted;
  };
  std::vector<Case> cases;
  for (bool secure : {false, true})
    for (bool wanted : {true, false})
      for (std::string route : {"/bytes", "/events"})
        cases.push_back({secure, route + "?n=" + std::to_string(pieces) + "&every=1&k=" +
                                     (wanted ? "want" : "pass"), wanted});
  auto urlOf = [&](const Case& c) {
    return std::string(c.secure ? "https" : "http") + "://shop.test:" +
           (c.secure ? securePort : plainPort) + c.path;
  };
  // All cases side by side: the run takes as long as one body.
  std::vector<std::future<Result>> clients;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {python(), fixture("timedclient.py"), std::to_string(engine.port()),
                                     urlOf(c), engine.certificatePath()};
    clients.push_back(std::async(std::launch::async, [argv] { return run(argv); }));
  }
  std::vector<Result> results;
  for (auto& client : clients) results.push_back(client.get());
  auto plainSent = sentTimes(plainOrigin);
  auto secureSent = sentTimes(secureOrigin);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(urlOf(c));
    ASSERT_EQ(results[i].code, 0);
    Arrival arrival = parseArrival(results[i].out);
    bool isEvents = c.path.rfind("/events", 0) == 0;
    if (isEvents) {
      // Chunks as the engine framed them; every event whole and in order among them.
      std::size_t at = 0;
      for (int k = 0; k < pieces; ++k) {
        std::size_t next = arrival.bytes.find("data: event " + std::to_string(k) + "\n\n", at);
        ASSERT_NE(next, std::string::npos) << arrival.bytes;
        at = next;
      }
    } else {
      EXPECT_EQ(arrival.bytes, "01234");
    }
    const auto& sent = c.secure ? secureSent : plainSent;
    for (int k = 0; k < pieces; ++k) {
      std::string key = isEvents ? "event-" + std::to_string(k) : std::to_string(k);
      std::string text = isEvents ? "data: event " + std::to_string(k) + "\n\n" : std::to_string(k);
      ASSERT_TRUE(sent.count(c.path + " " + key)) << key;
      double left = sent.at(c.path + " " + key);
      double came = arrival.when(text);
      ASSERT_GE(came, 0) << key << " never arrived";
      EXPECT_LT(came - left, 1.0) << key << " arrived " << came - left << " s after it was sent";
    }
    // A wanted body is still held whole for the handler.
    std::string url = urlOf(c);
    ASSERT_TRUE(recorder.waitFor(Kind::Response, url, 10s));
    EXPECT_EQ(recorder.matching(Kind::Response, url).at(0).body, !c.wanted ? "" : isEvents ? events : "01234");
  }
  engine.stop();
}

}  // namespace
}  // namespace engine_test
