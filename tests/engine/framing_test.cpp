// Request and response framing: the head check on its own, and end to end with an origin that
// logs every byte it receives, over plain HTTP and inside decrypted HTTPS.

#include "engine/framing.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "engine/requestroute.h"
#include "support.h"
#include "tests/support/wait.h"

namespace engine_test {
namespace {

// Runs the head check directly, with no sockets or engine, from one table. Each row gives the
// field lines, whether the head is a request, and whether it has to pass. A row that passes goes
// through two further checks on the rewritten head, because callers forward check.head and not the
// bytes they were given.
TEST(Framing, HeadCheckRefusesWhatAnotherReaderCouldFrameDifferently) {
  struct Case {
    std::string what;
    std::string fields;  // lines after the start line, each ending in CRLF
    bool request;
    bool ok;
    // Used by request rows only; a response row is built with a fixed HTTP/1.1 200 status line, so
    // setting a version there changes nothing. It comes last with a default so that most rows can
    // leave it out.
    std::string version = "HTTP/1.1";
  };
  // Several rows come in pairs that differ in one detail, so the pair marks where the limit lies:
  // lengths 5 and 5 pass while 5 and 6 do not, and "Chunked" in another letter case passes while
  // "xchunked" does not. The last rows repeat some of the same fields as a response, since both
  // directions need the same strictness.
  const std::vector<Case> cases = {
      {"one chunked", "Transfer-Encoding: chunked\r\n", true, true},
      {"chunked in any case", "transfer-encoding: Chunked\r\n", true, true},
      {"identity then chunked lines", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", true, false},
      {"chunked then identity lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", true, false},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, false},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", true, false},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", true, false},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", true, false},
      {"folded coding", "Transfer-Encoding: identity\r\n chunked\r\n", true, false},
      {"folded other field", "X-A: 1\r\n\t2\r\n", true, false},
      {"space before the colon", "Transfer-Encoding : chunked\r\n", true, false},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true, false},
      {"chunked under HTTP/1.0", "Transfer-Encoding: chunked\r\n", true, false, "HTTP/1.0"},
      {"equal lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", true, true},
      {"equal lengths in a list", "Content-Length: 5, 5\r\n", true, true},
      {"differing lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", true, false},
      {"signed length", "Content-Length: +5\r\n", true, false},
      {"hex length", "Content-Length: 0x5\r\n", true, false},
      {"two hosts", "Host: a\r\nHost: b\r\n", true, false},
      {"bare LF inside", "X-A: 1\nTransfer-Encoding: chunked\r\n", true, false},
      {"bare CR inside", "X-A: 1\rTransfer-Encoding: chunked\r\n", true, false},
      {"response identity then chunked", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", false, false},
      {"response equal lengths", "Content-Length: 6\r\nContent-Length: 6\r\n", false, true},
      {"response differing lengths", "Content-Length: 6\r\nContent-Length: 5\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string start = c.request ? "POST /x " + c.version + "\r\n" : "HTTP/1.1 200 OK\r\n";
    // The fields already end in CRLF, so the added CRLF becomes the blank line that closes the
    // head. The first row gives "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n".
    std::string head = start + c.fields + "\r\n";
    // headEnd gives the offset just past the blank line, which here is the whole string as nothing
    // follows it. This holds for the bare LF and bare CR rows too, so their refusal has to come
    // from checkHead and not from a head that was never found. It is an ASSERT because the later
    // checks mean nothing on a partial head.
    ASSERT_EQ(engine::headEnd(head), head.size());
    engine::HeadCheck check = engine::checkHead(head, c.request);
    EXPECT_EQ(check.ok, c.ok) << check.why;
    if (check.ok) {
      // What passes on has at most one length line and keeps every other line as it was.
      std::size_t lengths = 0;
      // Stepping by one from each match is enough to move on, since the name cannot overlap
      // itself. For the row with two equal lengths the input holds the name twice and the
      // rewritten head may hold it once at most.
      for (std::size_t at = 0; (at = check.head.find("Content-Length", at)) != std::string::npos; ++at) ++lengths;
      EXPECT_LE(lengths, 1u);
      // Rewriting must leave exactly one blank line, at the very end. A blank line further up
      // would cut the head short and turn the fields after it into body bytes.
      EXPECT_EQ(engine::headEnd(check.head), check.head.size());
    }
  }
  // Compares the whole text, not just a count: the second length line goes, and the unrelated
  // field after it stays in its place, unchanged.
  EXPECT_EQ(engine::checkHead("POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\nA: b\r\n\r\n", true).head,
            "POST /x HTTP/1.1\r\nContent-Length: 5\r\nA: b\r\n\r\n");
  // A coding list with an empty element passes, and goes on in its one plain form only.
  EXPECT_EQ(engine::checkHead("POST /x HTTP/1.1\r\nTransfer-Encoding: , Chunked\r\nA: b\r\n\r\n", true).head,
            "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nA: b\r\n\r\n");
  // A length with leading zeros goes on as the plain number.
  EXPECT_EQ(engine::checkHead("POST /x HTTP/1.1\r\nContent-Length: 0005\r\nA: b\r\n\r\n", true).head,
            "POST /x HTTP/1.1\r\nContent-Length: 5\r\nA: b\r\n\r\n");
  // Zero stands for a head that is not complete yet. This one ends in a single CRLF, so the blank
  // line is still to come. A complete head can never give zero, so the two results cannot be
  // confused.
  EXPECT_EQ(engine::headEnd("GET / HTTP/1.1\r\nHost: a\r\n"), 0u);
  // couldBeHead judges a beginning before any blank line has arrived. The control byte in these
  // six bytes already rules out a request head, so a reader need not wait for more.
  EXPECT_FALSE(engine::couldBeHead(std::string("GET /\x01", 6)));
}

TEST(Framing, EngineHostIsItsOwnLoopbackNameAndPort) {
  struct Case {
    std::string host;
    bool engine;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7768", true}, {"localhost:7768", true}, {"LOCALHOST:7768", true},
      {"127.0.0.1", false}, {"127.0.0.1:7769", false}, {"evil.example:7768", false},
      {"", false}, {"127.0.0.1:7768.evil", false},
  };
  for (const Case& c : cases) EXPECT_EQ(engine::isEngineHost(c.host, 7768), c.engine) << c.host;
}

// Counts matches that do not overlap, because the search goes on behind each match: "aa" is found
// twice in "aaaa". The text looked for must not be empty, since the position would then never
// advance and the loop would not end.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Holds one engine between two logging origins, one plain and one with TLS, built anew for each
// test, so every test starts with empty origin logs. The order of the members matters: the
// directory comes first because the others are built from its path, and the engine comes after the
// recorder, so it is destroyed before the recorder whose handler it was given.
class EngineFraming : public ::testing::Test {
 protected:
  EngineFraming()
      : pki(dir.path), plainOrigin(dir.path / "plain-log"), secureOrigin(dir.path / "tls-log", &pki),
        engine(dir.path / "Bin", testConfig(pki)) {
    // A constructor cannot use ASSERT, which returns from the function, so a failed start throws
    // and the test body does not run. Port 0 lets the system choose a free port; the tests read
    // the real one from engine.port().
    if (!engine.start(0, recorder.handler())) throw std::runtime_error("engine did not start");
  }

  // Sends bytes on one client connection, plain or inside a decrypted tunnel to shop.test.
  std::string send(bool secure, const std::string& bytes) {
    // The counter gives each call its own file, so that several calls in one test do not overwrite
    // each other's requests.
    auto file = dir.path / ("request-" + std::to_string(sent++));
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before the client is started to read it.
    std::ofstream(file, std::ios::binary) << bytes;
    std::vector<std::string> argv = {python(), fixture("rawclient.py"), file.string(),
                                     std::to_string(engine.port())};
    // The client connects to the engine's port in both modes. The tunnel needs two more arguments,
    // the authority to ask for and the engine's certificate, and they have to follow the port
    // directly.
    if (secure) argv.insert(argv.end(), {"shop.test:" + std::to_string(secureOrigin.port()), engine.certificatePath()});
    return run(argv).out;
  }
  // Both origins go by the same name and differ in their port only, so a test that mixes up the
  // modes ends up at the other origin and in the other log.
  std::string authority(bool secure) const {
    return "shop.test:" + std::to_string(secure ? secureOrigin.port() : plainOrigin.port());
  }
  // The request line's target: absolute for plain HTTP through the proxy, origin-form in a tunnel.
  std::string target(bool secure, const std::string& path) const {
    return secure ? path : "http://" + authority(false) + path;
  }
  const RawOrigin& origin(bool secure) const { return secure ? secureOrigin : plainOrigin; }

  TempDir dir;
  TestPki pki;
  RawOrigin plainOrigin;
  RawOrigin secureOrigin;
  Recorder recorder;
  engine::Engine engine;
  int sent = 0;
};

// Sends each row plain and through the tunnel and expects the same outcome: one 400 to the client
// and not a byte at the origin. Refusing alone would not do; the engine must also stop reading
// that connection, as the rest of the bytes may look like another request.
TEST_F(EngineFraming, AmbiguousRequestsNeverReachTheOrigin) {
  // Each body hides a second request that an origin joining the lines would read.
  const std::string smuggled = "0\r\n\r\nGET /r/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string what;
    std::string fields;
    std::string version = "HTTP/1.1";
    std::string body = "";  // empty: the smuggled request
    // False leaves out the Host line altogether, which is different from an empty one. Being last,
    // it makes its row spell out version and body too, with "" for the body so that the default
    // one is still used.
    bool host = true;
  };
  const std::vector<Case> cases = {
      {"identity then chunked", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"},
      {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"folded", "Transfer-Encoding: identity\r\n chunked\r\n"},
      {"under HTTP/1.0", "Transfer-Encoding: chunked\r\n", "HTTP/1.0"},
      {"chunked with a length", "Content-Length: 44\r\nTransfer-Encoding: chunked\r\n"},
      {"differing lengths", "Content-Length: 44\r\nContent-Length: 5\r\n"},
      // HTTP/1.1 without a Host, in absolute form or (in a tunnel) origin form.
      {"no Host", "Content-Length: 44\r\n", "HTTP/1.1", "", false},
      // A chunk's size line counts its digits, leading zeros too, against the line limit.
      {"size line of 5,000 zeros", "Transfer-Encoding: chunked\r\n", "HTTP/1.1",
       std::string(5000, '0') + "5\r\nhello\r\n0\r\n\r\n"},
      {"size line of 70,000 zeros", "Transfer-Encoding: chunked\r\n", "HTTP/1.1",
       std::string(70000, '0') + "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(secure ? "https: " : "http: ") + c.what);
      std::string bytes = "POST " + target(secure, "/r/first") + " " + c.version + "\r\n" +
                          (c.host ? "Host: " + authority(secure) + "\r\n" : "") + c.fields + "\r\n" +
                          (c.body.empty() ? smuggled : c.body);
      std::string answer = send(secure, bytes);
      // rfind with position 0 can match only at the very start, so a result of 0 means that the
      // answer begins with this text, and anything else gives npos. The same form is used for such
      // checks throughout these tests.
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
      // A second status line would mean that the engine took the bytes behind the refused head for
      // a request of their own and answered it.
      EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << answer;
    }
    // The log is compared as a whole, after all rows of one mode. That works because nothing else
    // in this test is meant to reach the origin, so a single forwarded byte from any row is enough
    // to fail.
    EXPECT_EQ(origin(secure).all(), "") << "an ambiguous request reached the origin";
  }
}

// Puts three requests with different framing behind each other on one connection: a length given
// twice, a chunked body, and no body. If the engine misjudged where one of them ends, the next
// would start at the wrong byte, and the number or the order of the answers would be off.
TEST_F(EngineFraming, SoundRequestsReachTheOriginFramedOnce) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    std::size_t before = origin(secure).all().size();
    // Equal lengths become one line; a chunked body stays chunked; an absolute URI's authority
    // replaces the client's Host; the last request closes.
    std::string bytes =
        "POST " + target(secure, "/one") + " HTTP/1.1\r\nHost: " + authority(secure) +
        "\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"
        "POST " + target(secure, "/two") + " HTTP/1.1\r\nHost: " + authority(secure) +
        "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        "GET " + (secure ? "https://" + authority(true) : "http://" + authority(false)) +
        "/three HTTP/1.1\r\nHost: elsewhere.example\r\nConnection: close\r\n\r\n";
    std::string answer = send(secure, bytes);
    EXPECT_EQ(count(answer, "HTTP/1.1 200 OK"), 3u) << answer;
    // The origin answers with the path and a newline, which tells the answers apart. HTTP/1.1
    // requires answers in the order of the requests, so the positions have to rise.
    EXPECT_LT(answer.find("/one\n"), answer.find("/two\n"));
    EXPECT_LT(answer.find("/two\n"), answer.find("/three\n"));
    std::string got = origin(secure).all().substr(before);
    // The client sent this line twice for /one, and neither of the other requests has a length. A
    // count of one over all that the origin received therefore shows that the repeat was dropped
    // and that the chunked request was not given a length as well.
    EXPECT_EQ(count(got, "Content-Length: 5\r\n"), 1u) << got;
    EXPECT_EQ(count(got, "Transfer-Encoding: chunked\r\n"), 1u) << got;
    EXPECT_NE(got.find("5\r\nhello\r\n0\r\n\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("elsewhere.example"), std::string::npos) << got;
    // Three matches include the request for /three, whose own Host line named another server. Had
    // the engine kept that line, the origin would have seen a Host that contradicts the address
    // the request went to.
    EXPECT_EQ(count(got, "Host: " + authority(secure) + "\r\n"), 3u) << got;
  }
}

// Each row asks the origin for a response framed in a certain way and puts a second request right
// behind it. A response the engine cannot frame without doubt must become a 502 and end the
// connection; otherwise left-over response bytes could be taken for the answer to the second
// request.
TEST_F(EngineFraming, AmbiguousOrOverlongResponsesNeverAnswerAnotherRequest) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"te-identity-chunked", false}, {"chunked-identity", false}, {"xchunked", false},
      {"folded", false},              {"te-and-length", false},    {"lengths-differ", false},
      {"lengths-same", true},         {"extra", true},
  };
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(secure ? "https: " : "http: ") + c.name);
      // The origin keeps its list of connections over all rows, so the check for the "extra" row
      // needs the number from before its own requests.
      std::size_t connectionsBefore = origin(secure).connections().size();
      std::string host = "Host: " + authority(secure) + "\r\n";
      // A second request right behind the first, on the same client connection.
      std::string bytes = "GET " + target(secure, "/r/" + c.name) + " HTTP/1.1\r\n" + host + "\r\n" +
                          "GET " + target(secure, "/next") + " HTTP/1.1\r\n" + host +
                          "Connection: close\r\n\r\n";
      std::string answer = send(secure, bytes);
      EXPECT_EQ(answer.find("stray"), std::string::npos) << answer;
      if (c.ok) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("first\n"), std::string::npos) << answer;
        // The second answer is the origin's answer to the second request, on a new connection.
        EXPECT_NE(answer.find("/next\n"), std::string::npos) << answer;
        if (c.name == "extra") {
          // Bytes left over after the first answer make that origin connection unusable, so /next
          // has to open another. With 7 connections before this row there must be 9 after it; 8
          // would mean that the connection was used again.
          EXPECT_EQ(origin(secure).connections().size(), connectionsBefore + 2);
        }
      } else {
        // The refusal comes before anything was passed on, so the client gets a whole 502 and
        // nothing of the refused body. The single status line shows that the second request is not
        // answered on this connection any more.
        EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << answer;
        EXPECT_EQ(answer.find("first"), std::string::npos) << answer;
        EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u) << answer;
      }
    }
  }
  // The engine went on.
  EXPECT_NE(send(false, "GET " + target(false, "/after") + " HTTP/1.1\r\nHost: " + authority(false) +
                            "\r\nConnection: close\r\n\r\n").find("/after\n"),
            std::string::npos);
}

// In HTTP an answer to HEAD, a 204 and a 304 have no body, whatever their framing fields say. An
// engine that believed those fields would wait for chunks that never come, or would read the next
// answer as a chunk.
TEST_F(EngineFraming, AnswersWithoutABodyEndAtTheirHead) {
  struct Case {
    std::string method;
    std::string name;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"HEAD", "head-chunked", "200"},
      {"GET", "not-modified-chunked", "304"},
      {"GET", "no-content-chunked", "204"},
  };
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(secure ? "https: " : "http: ") + c.name);
      std::string host = "Host: " + authority(secure) + "\r\n";
      std::string bytes = c.method + " " + target(secure, "/r/" + c.name) + " HTTP/1.1\r\n" + host + "\r\n" +
                          "GET " + target(secure, "/next") + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
      std::string answer = send(secure, bytes);
      ASSERT_EQ(answer.rfind("HTTP/1.1 " + c.status + " ", 0), 0u) << answer;
      // Right after the first head comes the second answer, not a last chunk.
      std::size_t headEnd = answer.find("\r\n\r\n");
      ASSERT_NE(headEnd, std::string::npos) << answer;
      // The 4 skips the CRLF CRLF that closes the first head. What follows must be the next status
      // line directly; an added last chunk would show up here as "0\r\n\r\n" and shift everything
      // a client reads afterwards.
      EXPECT_EQ(answer.substr(headEnd + 4).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("/next\n"), std::string::npos) << answer;
    }
  }
}

// Asks for the same response, an interim 103 followed by a chunked body, once as an HTTP/1.0 and
// once as an HTTP/1.1 client. The older protocol knows neither interim answers nor chunks, so the
// engine has to translate for the first client and pass both on to the second.
TEST_F(EngineFraming, Http10ClientsGetNoChunksAndNoInterimAnswers) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    std::string host = "Host: " + authority(secure) + "\r\n";
    // HTTP/1.0: the 103 is left out, the body of unknown length ends with the connection.
    std::string answer = send(secure, "GET " + target(secure, "/r/hints-chunked") + " HTTP/1.0\r\n" + host + "\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("103"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos);
    // Compares all bytes after the head, so a size line, a last chunk or anything behind the body
    // would fail. The text is the content of the chunks joined together.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "first second");

    // HTTP/1.1: the 103 comes, without framing lines of its own, then the chunked answer.
    answer = send(secure, "GET " + target(secure, "/r/hints-chunked") + " HTTP/1.1\r\n" + host +
                              "Connection: close\r\n\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 103 Early Hints\r\n", 0), 0u) << answer;
    // Includes the blank line, so that what follows the interim head starts exactly at the final
    // status line, which the check after next relies on.
    std::string interim = answer.substr(0, answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(interim.find("Transfer-Encoding"), std::string::npos) << interim;
    EXPECT_EQ(answer.substr(interim.size()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("first"), std::string::npos) << answer;
    // The seven bytes are the CRLF that ends the last data chunk, the size line "0" with its CRLF,
    // and the closing blank line. The subtraction cannot go below zero here, because the 103 line
    // asserted above is already longer than seven bytes.
    EXPECT_EQ(answer.substr(answer.size() - 7), "\r\n0\r\n\r\n") << answer;
  }
}

// The origin decides on an expectation of 100-continue, and the engine steps in only where the
// origin cannot: it gives its own 100 to an HTTP/1.0 origin, and it answers expectations it does
// not know with a 417 itself.
TEST_F(EngineFraming, TheOriginAnswersExpectContinue) {
  struct Case {
    std::string what;
    std::vector<std::string> paths;  // requests on one client connection, each with a body
    std::string expect = "100-continue";
    std::string answer;              // the client's whole answer without its bodies' paths
    std::vector<bool> forwarded;     // whether each request reached the origin with its Expect
    // Whether the origin received the payload. It is false for each row that ends in a 417; in the
    // first of these the origin did see the head with its Expect, but the body must not follow
    // once the origin has refused.
    bool bodySent = true;
  };
  const std::vector<Case> cases = {
      {"origin refuses", {"/early/expectation-failed"}, "100-continue", "HTTP/1.1 417 ", {true}, false},
      {"origin continues", {"/continue/go"}, "100-continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", {true}},
      // Unknown at first: the engine's own 100 after a second; known then: at once, Expect kept back.
      {"HTTP/1.0 origin", {"/http10/one", "/http10/two"}, "100-continue",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", {true, false}},
      {"unknown expectation", {"/r/first"}, "200-ok", "HTTP/1.1 417 ", {}, false},
      {"one unknown among two", {"/r/first"}, "100-continue, 200-ok", "HTTP/1.1 417 ", {}, false},
  };
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(secure ? "https: " : "http: ") + c.what);
      // All rows of one mode share an origin log, and the path /r/first occurs in more than one of
      // them. Looking only at what was added from here on keeps a row from being judged by an
      // earlier one.
      std::size_t before = origin(secure).all().size();
      std::string bytes;
      for (std::size_t i = 0; i < c.paths.size(); ++i) {
        // Only the last request of a row asks for the connection to close. In the row with two
        // paths the first must leave it open, or the second would not be read. The length 7 is
        // that of "payload".
        bytes += "POST " + target(secure, c.paths[i]) + " HTTP/1.1\r\nHost: " + authority(secure) +
                 "\r\nExpect: " + c.expect + "\r\nContent-Length: 7\r\n" +
                 (i + 1 == c.paths.size() ? "Connection: close\r\n" : "") + "\r\npayload";
      }
      auto start = std::chrono::steady_clock::now();
      std::string answer = send(secure, bytes);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
      // A row that expects no 100 must not have one anywhere in its answer, not only at its start.
      // The other rows need a 100 directly followed by a 200 for each request, so the row with two
      // paths needs the pair twice.
      if (c.answer.find("100 Continue") == std::string::npos) {
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
      } else {
        EXPECT_EQ(count(answer, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"), c.paths.size()) << answer;
        for (const std::string& path : c.paths) EXPECT_NE(answer.find(path + "\n"), std::string::npos) << answer;
      }
      std::string got = origin(secure).all().substr(before);
      // The number of true entries is the number of Expect lines the origin should have seen: one
      // for {true, false}, none for an empty list.
      EXPECT_EQ(count(got, "Expect: 100-continue\r\n"), std::size_t(std::count(c.forwarded.begin(), c.forwarded.end(), true)))
          << got;
      for (std::size_t i = 0; i < c.forwarded.size(); ++i) {
        // Cuts a single request's head out of the log, from its path to its blank line, so that
        // the right request is checked and not just the total. If the path never reached the
        // origin, find gives npos and substr throws, which fails the test as well.
        std::string request = got.substr(got.find(" " + c.paths[i] + " "));
        request = request.substr(0, request.find("\r\n\r\n"));
        EXPECT_EQ(request.find("Expect:") != std::string::npos, c.forwarded[i]) << request;
      }
      EXPECT_EQ(count(got, "\r\n\r\npayload"), c.bodySent ? c.paths.size() : 0u) << got;
      if (c.what == "HTTP/1.0 origin") {
        // The first of the two requests has to wait about a second until the engine gives its own
        // 100. The bound is a little lower to allow for timing, yet far above what an immediate
        // 100 would take.
        EXPECT_GE(took, std::chrono::milliseconds(900));
      }
    }
  }
}

TEST_F(EngineFraming, InsideATunnelOnlyItsOwnHostIsAsked) {
  std::size_t before = origin(true).all().size();
  // Each entry fails in its own way: another name without a port, the right name with another
  // port, another name with the right port, and an empty value. Name and port therefore both have
  // to match those the tunnel was opened for.
  const std::vector<std::string> hosts = {"evil.example", "shop.test:1", "other.test:" + std::to_string(secureOrigin.port()), ""};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    std::string answer = send(true, "GET /r/first HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  }
  EXPECT_EQ(origin(true).all().substr(before), "") << "a request for another host reached the tunnel's";
  // Refused requests must not be reported to the handler either. This has to be checked before the
  // request for /own below, which does go through to the origin.
  EXPECT_TRUE(recorder.all().empty());
  // The tunnel's own name, in any letter case, goes on.
  std::string answer = send(true, "GET /own HTTP/1.1\r\nHost: SHOP.test:" + std::to_string(secureOrigin.port()) +
                                      "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("/own\n"), std::string::npos) << answer;
}

// The origin sends a line that never ends, at different places in a chunked body. The engine must
// give up at its limit and not collect or pass on bytes for ever. What the client sees depends on
// whether its head has already gone out: a clean 502 before that, a cut body after it.
TEST_F(EngineFraming, LinesPastTheirLimitEndTheResponseAndItsOriginConnection) {
  for (bool secure : {false, true}) {
    for (std::string name : {"extension", "size-line", "trailer"}) {
      SCOPED_TRACE(std::string(secure ? "https: " : "http: ") + name);
      // This request does not ask for the connection to be closed, so it is up to the engine to
      // end the exchange after the 502.
      std::string answer = send(secure, "GET " + target(secure, "/forever/" + name) + " HTTP/1.1\r\nHost: " +
                                            authority(secure) + "\r\n\r\n");
      EXPECT_EQ(answer.rfind("HTTP/1.1 502 ", 0), 0u) << answer.substr(0, 200);
      EXPECT_EQ(count(answer, "HTTP/1.1 "), 1u);
    }
    // Past the first piece the head is out: the client sees the body cut, not a line that grows.
    std::string answer = send(secure, "GET " + target(secure, "/forever/later-extension") + " HTTP/1.1\r\nHost: " +
                                          authority(secure) + "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    // Bounds everything the client received to 262,144 bytes. If the endless line were passed on
    // as it came, the answer would keep growing past this.
    EXPECT_LT(answer.size(), 256u * 1024);
    // The closing chunk must be missing. Adding it would make the cut body look complete, and the
    // client could not tell that something was lost.
    EXPECT_EQ(answer.find("0\r\n\r\n"), std::string::npos);
  }
}

TEST_F(EngineFraming, AFinalAnswerBeforeTheUploadsEndReachesTheClient) {
  // The origin answers 413 as soon as the head is in and closes without reading the body.
  auto upload = dir.path / "upload.bin";
  // 20 << 20 is 20,971,520 bytes, a body so large that the origin's early answer has to overtake
  // the upload rather than follow it.
  std::ofstream(upload, std::ios::binary) << std::string(20 << 20, 'u');
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "https" : "http");
    std::string url = std::string(secure ? "https://" : "http://") + authority(secure) + "/early/payload-too-large";
    // curl prints the body and then, through -w, a bar and the status code, so one string shows
    // both: "too large" and 413. An engine that reported the failed upload in place of the waiting
    // answer would give another code here.
    Result got = run(curlVia(engine.port(), {"--cacert", engine.certificatePath(), "--data-binary",
                                             "@" + upload.string(), "-w", "|%{http_code}", url}));
    EXPECT_EQ(got.out, "too large|413");
  }
  // The engine went on.
  EXPECT_NE(send(false, "GET " + target(false, "/after") + " HTTP/1.1\r\nHost: " + authority(false) +
                            "\r\nConnection: close\r\n\r\n").find("/after\n"),
            std::string::npos);
}

TEST(EngineUpstream, AKeptConnectionTheOriginClosedMeanwhileIsNotAnError) {
  // An origin that closes connections idle for 2 s; the client asks again after 3.5 s on the
  // connection it kept.
  TempDir dir;
  TestPki pki(dir.path);
  RawOrigin plain(dir.path / "plain-log", nullptr, {"--idle-close", "2"});
  RawOrigin secure(dir.path / "tls-log", &pki, {"--idle-close", "2"});
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  ASSERT_TRUE(engine.start(0, recorder.handler()));
  // Runs one client with two requests, the second sent after the pause on the same client
  // connection. The file names depend on the mode because both modes run at the same time in one
  // directory. The locals are captured by reference, which holds as both futures are read before
  // the test ends.
  auto exchange = [&](bool isSecure) {
    std::string authority = "shop.test:" + std::to_string(isSecure ? secure.port() : plain.port());
    std::string target = isSecure ? "" : "http://" + authority;
    std::string host = "Host: " + authority + "\r\n";
    auto first = dir.path / (isSecure ? "first-tls" : "first-plain");
    auto second = dir.path / (isSecure ? "second-tls" : "second-plain");
    std::ofstream(first, std::ios::binary) << "GET " + target + "/one HTTP/1.1\r\n" + host + "\r\n";
    std::ofstream(second, std::ios::binary) << "GET " + target + "/two HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    std::vector<std::string> argv = {python(), fixture("rawclient.py"), first.string(), std::to_string(engine.port())};
    if (isSecure) argv.insert(argv.end(), {authority, engine.certificatePath()});
    argv.insert(argv.end(), {"--then", "3.5", second.string()});
    return run(argv).out;
  };
  // Each client waits 3.5 s between its requests; running both at once makes the test wait for
  // that pause once and not twice.
  auto plainAnswer = std::async(std::launch::async, exchange, false);
  auto secureAnswer = std::async(std::launch::async, exchange, true);
  for (std::string answer : {plainAnswer.get(), secureAnswer.get()}) {
    // The origin gave up its side after 2 s, so the second request at 3.5 s finds the kept
    // connection closed. Two 200 answers show that the engine went to a new connection and did not
    // pass the closing on as a 502.
    EXPECT_EQ(count(answer, "HTTP/1.1 200 OK\r\n"), 2u) << answer;
    EXPECT_NE(answer.find("/one\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("/two\n"), std::string::npos) << answer;
  }
}

TEST_F(EngineFraming, DeclaredLengthsThatNeverComeDoNotStarveTheBudget) {
  // Four wanted answers that declare 64 MiB each (the whole budget together) and stall.
  std::vector<std::unique_ptr<Child>> stalled;
  std::vector<std::filesystem::path> marks;
  // Four times 64 MiB is 256 MiB. If the engine took a body's share of the budget by its declared
  // length, these four would use up all of it while hardly any data had come, and the page below
  // could not be held.
  for (int i = 0; i < 4; ++i) {
    auto file = dir.path / ("stall-" + std::to_string(i));
    marks.push_back(dir.path / ("answered-" + std::to_string(i)));
    std::ofstream(file, std::ios::binary) << "GET " + target(false, "/r/declares-64m") + " HTTP/1.1\r\nHost: " +
                                                 authority(false) + "\r\n\r\n";
    stalled.push_back(std::make_unique<Child>(std::vector<std::string>{
        python(), fixture("rawclient.py"), file.string(), std::to_string(engine.port()), "--mark",
        marks.back().string()}));
  }
  // Their heads are through the engine once each client has the first bytes of its answer.
  auto answered = [&] {
    return std::all_of(marks.begin(), marks.end(), [](const auto& mark) { return std::filesystem::exists(mark); });
  };
  test_support::waitUntil(answered, std::chrono::seconds(10));
  // Without all four stalled answers in place the budget would not be under pressure, and the page
  // below would prove nothing; hence ASSERT here and for the marks.
  ASSERT_EQ(count(plainOrigin.all(), "/r/declares-64m"), 4u);
  ASSERT_TRUE(answered());
  // A page now is held and delivered as before.
  std::string answer = send(false, "GET " + target(false, "/page") + " HTTP/1.1\r\nHost: " + authority(false) +
                                       "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("/page\n"), std::string::npos) << answer;
  std::string url = "http://" + authority(false) + "/page";
  // The client's answer and the report to the handler are separate events, so the report is waited
  // for before it is read. The full body in it shows that the page was held; at(0) would throw if
  // there were none.
  ASSERT_TRUE(recorder.waitFor(Kind::Response, url, std::chrono::seconds(10)));
  EXPECT_EQ(recorder.matching(Kind::Response, url).at(0).body, "/page\n");
}

TEST(EngineBudget, AHeldBodyThatStallsGivesItsShareBack) {
  // Two wanted answers that send 5 MiB each and then stall fill a budget of 16 MiB (blocks grow
  // with a body), so that a page meanwhile would stream through unheld; once the transfer
  // timeout has passed without progress, their shares are back and a page is held again.
  TempDir dir;
  TestPki pki(dir.path);
  RawOrigin origin(dir.path / "log");
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  engine::StartOptions options;
  options.bodyBudget = 16 << 20;
  // Has to stay well below the pause further down: the shares come back only after this time
  // without progress.
  options.transferTimeout = std::chrono::milliseconds(1000);
  ASSERT_TRUE(engine.start(0, recorder.handler(), options));
  std::string authority = "shop.test:" + std::to_string(origin.port());
  std::vector<std::unique_ptr<Child>> stalled;
  for (int i = 0; i < 2; ++i) {
    auto file = dir.path / ("stall-" + std::to_string(i));
    std::ofstream(file, std::ios::binary) << "GET http://" + authority + "/hold/5 HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    stalled.push_back(std::make_unique<Child>(std::vector<std::string>{
        python(), fixture("rawclient.py"), file.string(), std::to_string(engine.port())}));
  }
  // Of the 2,500 ms, 1,000 are the timeout itself. The remaining 1,500 are for the two clients to
  // start and for their 5 MiB to arrive, as the timeout counts from the last progress. With a
  // shorter pause the page might be asked for while the budget is still taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto file = dir.path / "page";
  std::ofstream(file, std::ios::binary) << "GET http://" + authority + "/page HTTP/1.1\r\nHost: " + authority +
                                               "\r\nConnection: close\r\n\r\n";
  std::string answer = run({python(), fixture("rawclient.py"), file.string(), std::to_string(engine.port())}).out;
  EXPECT_NE(answer.find("/page\n"), std::string::npos) << answer;
  std::string url = "http://" + authority + "/page";
  ASSERT_TRUE(recorder.waitFor(Kind::Response, url, std::chrono::seconds(10)));
  EXPECT_EQ(recorder.matching(Kind::Response, url).at(0).body, "/page\n");
  // What stalled was not delivered cut.
  EXPECT_TRUE(recorder.matching(Kind::Response, "http://" + authority + "/hold/5").empty());
}

TEST(EngineUpstream, ARequestWhoseKeptConnectionClosesUnansweredIsSentOnceMore) {
  // The origin reads each connection's second request and closes without a byte of an answer.
  // Bodies are held for every URL but those naming "unwanted".
  TempDir dir;
  TestPki pki(dir.path);
  RawOrigin plain(dir.path / "plain-log", nullptr, {"--drop-second"});
  RawOrigin secure(dir.path / "tls-log", &pki, {"--drop-second"});
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  engine::StartOptions options;
  // Decides by URL whether a body is held. Only a held body can be sent a second time, so the word
  // "unwanted" in a path is what switches between the two behaviours tested below.
  options.wantBody = [](std::string_view url) { return url.find("unwanted") == std::string_view::npos; };
  ASSERT_TRUE(engine.start(0, recorder.handler(), options));
  for (bool isSecure : {false, true}) {
    SCOPED_TRACE(isSecure ? "https" : "http");
    const RawOrigin& origin = isSecure ? secure : plain;
    std::string authority = "shop.test:" + std::to_string(origin.port());
    std::string target = isSecure ? "" : "http://" + authority;
    std::string host = "Host: " + authority + "\r\n";
    // Sends one file of requests on a single client connection. Each use puts a harmless first
    // request in front, because the origin drops the second request on a connection and the one
    // under test has to be that second one.
    auto send = [&](const std::string& name, const std::string& bytes) {
      auto file = dir.path / (name + (isSecure ? "-tls" : "-plain"));
      std::ofstream(file, std::ios::binary) << bytes;
      std::vector<std::string> argv = {python(), fixture("rawclient.py"), file.string(), std::to_string(engine.port())};
      if (isSecure) argv.insert(argv.end(), {authority, engine.certificatePath()});
      return run(argv).out;
    };
    // Without a body the request goes again, on a new connection, and is answered there.
    std::string answer = send("get", "GET " + target + "/one HTTP/1.1\r\n" + host + "\r\n" + "GET " + target +
                                         "/two HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(count(answer, "HTTP/1.1 200 OK\r\n"), 2u) << answer;
    EXPECT_NE(answer.find("/two\n"), std::string::npos) << answer;
    // Two sightings are the dropped attempt and the repeat on a new connection, where it is the
    // first request and gets its answer. One would mean no repeat, three a repeat too many.
    EXPECT_EQ(count(origin.all(), "/two HTTP/1.1"), 2u);
    // A body the engine holds goes again with an idempotent request, once; the exchange is
    // reported once.
    answer = send("held", "GET " + target + "/three HTTP/1.1\r\n" + host + "\r\n" + "PUT " + target +
                              "/four HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              "5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(count(answer, "HTTP/1.1 200 OK\r\n"), 2u) << answer;
    EXPECT_NE(answer.find("/four\n"), std::string::npos) << answer;
    EXPECT_EQ(count(origin.all(), "/four HTTP/1.1"), 2u);
    // The body was sent whole both times and in chunks both times, so the repeat carries the same
    // framing as the first attempt.
    EXPECT_EQ(count(origin.all(), "5\r\nhello\r\n0\r\n\r\n"), 2u);
    std::string four = std::string(isSecure ? "https://" : "http://") + authority + "/four";
    ASSERT_TRUE(recorder.waitFor(Kind::Request, four));
    // The origin saw the request twice, but for the handler it is one exchange. The body is
    // reported as "hello", without the chunk framing it came in.
    EXPECT_EQ(recorder.matching(Kind::Request, four).size(), 1u);
    EXPECT_EQ(recorder.matching(Kind::Request, four).at(0).body, "hello");
    // One that streamed through unheld is not sent twice: the client learns that the origin closed.
    answer = send("unheld", "GET " + target + "/five HTTP/1.1\r\n" + host + "\r\n" + "PUT " + target +
                                "/unwanted HTTP/1.1\r\n" + host + "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_NE(answer.find("/five\n"), std::string::npos) << answer;
    // Looked for anywhere in the answer and not at its start, since the 200 for /five comes first
    // on the same connection.
    EXPECT_NE(answer.find("HTTP/1.1 502 "), std::string::npos) << answer;
    EXPECT_EQ(count(origin.all(), "/unwanted HTTP/1.1"), 1u);
  }
}

// Sends a GET of /warm on one client connection, then after `pause` seconds `second` on the same
// one, plain or inside a decrypted tunnel; what came back.
std::string warmThen(const std::filesystem::path& dir, const std::string& name, std::uint16_t enginePort,
                     const std::string& caFile, const std::string& authority, bool secure, const std::string& pause,
                     const std::string& second) {
  std::string target = secure ? "" : "http://" + authority;
  // Callers run this in parallel with a shared directory, so the name has to differ for each call,
  // or two clients would read each other's requests.
  auto first = dir / (name + "-first");
  auto then = dir / (name + "-then");
  std::ofstream(first, std::ios::binary) << "GET " + target + "/warm HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  std::string line = second.substr(0, second.find(' '));
  std::string rest = second.substr(second.find(' ') + 1);
  std::ofstream(then, std::ios::binary) << line + " " + target + rest;
  std::vector<std::string> argv = {python(), fixture("rawclient.py"), first.string(), std::to_string(enginePort)};
  if (secure) argv.insert(argv.end(), {authority, caFile});
  argv.insert(argv.end(), {"--then", pause, then.string()});
  return run(argv).out;
}

TEST(EngineUpstream, ARequestThatMayNotBeRepeatedReachesTheOriginOnce) {
  // The origin reads the request on a kept connection 0.7 s after the last answer and goes away
  // without answering: closing after the request, after its head only, or resetting. Bodies are
  // held for every URL but those naming "unwanted".
  TempDir dir;
  TestPki pki(dir.path);
  RawOrigin plain(dir.path / "plain-log");
  RawOrigin secure(dir.path / "tls-log", &pki);
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  engine::StartOptions options;
  options.wantBody = [](std::string_view url) { return url.find("unwanted") == std::string_view::npos; };
  ASSERT_TRUE(engine.start(0, recorder.handler(), options));
  struct Case {
    std::string method;
    std::string path;
    std::size_t sent;  // times the origin sees it
  };
  // Two things decide on a repeat: the method must be idempotent, and the engine must still have
  // the body. POST and PATCH fail the first, held or not; the unwanted PUT fails the second. The
  // held PUT and the DELETE without a body meet both.
  const std::vector<Case> cases = {
      {"POST", "/close/post", 1},         {"PUT", "/close/unwanted-put", 1}, {"PATCH", "/close/patch", 1},
      {"POST", "/close-head/post", 1},    {"POST", "/reset/post", 1},        {"PATCH", "/reset/unwanted-patch", 1},
      // Idempotent with its body held or without one: tried once more, on a new connection.
      {"PUT", "/close/held-put", 2},      {"DELETE", "/reset/delete", 2},
  };
  // Every case waits 0.7 s, so all of them run at once, for both origins, and the answers are
  // collected afterwards.
  std::vector<std::future<std::string>> answers;
  for (bool isSecure : {false, true}) {
    std::string authority = "shop.test:" + std::to_string((isSecure ? secure : plain).port());
    for (const Case& c : cases) {
      std::string body = c.method == "DELETE" ? "" : "payload";
      std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + authority +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      std::string name = "case-" + std::to_string(answers.size());
      // std::async copies its arguments, so the strings made in this loop may go out of scope
      // while the clients still run; warmThen's references refer to those copies.
      answers.push_back(std::async(std::launch::async, warmThen, dir.path, name, engine.port(),
                                   engine.certificatePath(), authority, isSecure, "0.7", request));
    }
  }
  std::size_t at = 0;
  // Must go through modes and cases in the same order as the loop that started them, because a
  // future is matched to its case by position alone.
  for (bool isSecure : {false, true}) {
    const RawOrigin& origin = isSecure ? secure : plain;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(isSecure ? "https: " : "http: ") + c.method + " " + c.path);
      std::string answer = answers[at++].get();
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("/warm\n"), std::string::npos) << answer;
      // Searching from 1 passes over the status line at position 0, so this finds the start of the
      // second answer.
      std::size_t second = answer.find("HTTP/1.1 ", 1);
      ASSERT_NE(second, std::string::npos) << answer;
      // Expected for the repeated requests too: the origin goes away again on the second attempt,
      // and the engine stops there. Only the count at the origin tells the two kinds apart.
      EXPECT_EQ(answer.substr(second).rfind("HTTP/1.1 502 ", 0), 0u) << answer;
      EXPECT_NE(answer.find("upstream closed the connection"), std::string::npos) << answer;
      EXPECT_EQ(count(origin.all(), " " + c.path + " HTTP/1.1"), c.sent);
    }
  }
}

TEST(EngineUpstream, ARequestThatMayNotBeRepeatedTakesAConnectionIdleAMomentAtMost) {
  TempDir dir;
  TestPki pki(dir.path);
  RawOrigin plain(dir.path / "plain-log");
  RawOrigin secure(dir.path / "tls-log", &pki);
  Recorder recorder;
  engine::Engine engine(dir.path / "Bin", testConfig(pki));
  ASSERT_TRUE(engine.start(0, recorder.handler()));
  struct Case {
    std::string method;
    std::string pause;
    bool sameConnection;
  };
  const std::vector<Case> cases = {{"POST", "1.5", false}, {"GET", "1.5", true}, {"POST", "0.3", true}};
  std::vector<std::future<std::string>> answers;
  for (bool isSecure : {false, true}) {
    std::string authority = "shop.test:" + std::to_string((isSecure ? secure : plain).port());
    for (const Case& c : cases) {
      // Pause and method together make the path unique, as in "/after-1.5-POST", so a request can
      // be found in the log that the cases for one origin share.
      std::string path = "/after-" + c.pause + "-" + c.method;
      std::string request = c.method + " " + path + " HTTP/1.1\r\nHost: " + authority +
                            "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi";
      answers.push_back(std::async(std::launch::async, warmThen, dir.path, "case-" + std::to_string(answers.size()),
                                   engine.port(), engine.certificatePath(), authority, isSecure, c.pause, request));
    }
  }
  std::size_t at = 0;
  for (bool isSecure : {false, true}) {
    const RawOrigin& origin = isSecure ? secure : plain;
    for (const Case& c : cases) {
      std::string path = "/after-" + c.pause + "-" + c.method;
      SCOPED_TRACE(std::string(isSecure ? "https: " : "http: ") + path);
      std::string answer = answers[at++].get();
      EXPECT_EQ(count(answer, "HTTP/1.1 200 OK\r\n"), 2u) << answer;
      EXPECT_NE(answer.find(path + "\n"), std::string::npos) << answer;
      // The connection that carried it: the one that carried /warm, or a new one.
      auto connections = origin.connections();
      // Each entry is the text of all that one connection received. The spaces around the path
      // keep the match to the request line.
      auto carrier = std::find_if(connections.begin(), connections.end(),
                                  [&](const std::string& got) { return got.find(" " + path + " ") != std::string::npos; });
      ASSERT_NE(carrier, connections.end());
      EXPECT_EQ(count(origin.all(), " " + path + " "), 1u);
      // Whether /warm is in the same connection's text tells if the kept connection was used
      // again. The request must also have been seen only once in all, so that a failed first try
      // on the old connection does not pass for a direct choice of the new one.
      EXPECT_EQ(carrier->find("/warm") != std::string::npos, c.sameConnection) << *carrier;
    }
  }
}

// The engine serves its own page only if the Host names the engine itself, port included. A
// foreign name that merely resolves to this address gets a 400, even with the right port, so a web
// page under that name cannot read the certificate page as its own.
TEST_F(EngineFraming, CertificatePageAnswersOnlyToTheEnginesOwnHost) {
  std::string port = std::to_string(engine.port());
  struct Case {
    std::string host;
    bool page;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, true}, {"localhost:" + port, true},
      {"rebound.example:" + port, false}, {"127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string answer = send(false, "GET / HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind(c.page ? "HTTP/1.1 200 " : "HTTP/1.1 400 ", 0), 0u) << answer;
    // The left side is true only if neither marker is in the answer. A refused host must therefore
    // see neither of them, and an accepted one at least one, so a 200 with some other content
    // would not pass.
    EXPECT_EQ(answer.find("BEGIN CERTIFICATE") == std::string::npos && answer.find("Fetchora Root") == std::string::npos,
              !c.page);
  }
  // Without a Host at all there is no proof of the name either.
  EXPECT_EQ(send(false, "GET /fetchora-root.crt HTTP/1.1\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
}

}  // namespace
}  // namespace engine_test
