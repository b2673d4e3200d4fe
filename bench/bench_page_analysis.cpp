// Page analysis as the capture handlers do it: cut the state out of a saved page with regexCapture,
// parse it with JsonReader and answer a list of path queries. Prints the median time of each step in
// milliseconds; page_analysis.py runs it beside Python's re + json.loads and prints the ratio.
//
// usage: bench_page_analysis PAGE PATHS [ROUNDS]
//   PATHS holds one query per line: "text PATH" or "count PATH".

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/jsonreader.h"
#include "util/regex.h"

namespace {

const char* const statePattern = "window.rawData=(.*),\"hubOffset\":";

struct Query {
  bool count = false;
  std::string path;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<Query> readQueries(const std::string& path) {
  std::vector<Query> queries;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    queries.push_back({line.compare(0, space, "count") == 0, line.substr(space + 1)});
  }
  return queries;
}

double medianMs(int rounds, const std::function<void()>& step) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The same path walk over nlohmann/json, to compare the two libraries on the same page.
const nlohmann::json* walk(const nlohmann::json& root, const std::string& path) {
  const nlohmann::json* current = &root;
  std::size_t i = 0;
  while (current && i < path.size()) {
    if (path[i] == '[') {
      const auto close = path.find(']', i);
      const std::size_t index = std::stoul(path.substr(i + 1, close - i - 1));
      current = current->is_array() && index < current->size() ? &(*current)[index] : nullptr;
      i = close + 1;
    } else {
      if (path[i] == '.') ++i;
      auto end = path.find_first_of(".[", i);
      if (end == std::string::npos) end = path.size();
      const auto name = path.substr(i, end - i);
      current = current->is_object() && current->contains(name) ? &(*current)[name] : nullptr;
      i = end;
    }
  }
  return current;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_page_analysis PAGE PATHS [ROUNDS]\n";
    return 2;
  }
  const std::string page = readFile(argv[1]);
  const std::vector<Query> queries = readQueries(argv[2]);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;

  std::string state;
  std::size_t answerBytes = 0;
  const double cutMs = medianMs(rounds, [&] { state = util::regexCapture(statePattern, page) + "}}"; });
  util::JsonReader reader;
  bool parsed = false;
  const double parseMs = medianMs(rounds, [&] { parsed = reader.parse(state); });
  const double queryMs = medianMs(rounds, [&] {
    answerBytes = 0;
    for (const Query& q : queries) {
      answerBytes += q.count ? std::to_string(reader.countAt(q.path)).size() : reader.textAt(q.path).size();
    }
  });
  const double totalMs = medianMs(rounds, [&] {
    util::JsonReader fresh;
    if (!fresh.parse(util::regexCapture(statePattern, page) + "}}")) return;
    for (const Query& q : queries) {
      if (q.count) {
        (void)fresh.countAt(q.path);
      } else {
        (void)fresh.textAt(q.path);
      }
    }
  });

  nlohmann::json other;
  const double otherParseMs = medianMs(rounds, [&] { other = nlohmann::json::parse(state, nullptr, false); });
  const double otherQueryMs = medianMs(rounds, [&] {
    std::size_t found = 0;
    for (const Query& q : queries) {
      const nlohmann::json* value = walk(other, q.path);
      if (value && value->is_string()) found += value->get_ref<const std::string&>().size();
    }
    if (found == 0) std::cerr << "nlohmann/json found nothing\n";
  });

  if (!parsed) {
    std::cerr << "bench_page_analysis: the page state did not parse\n";
    return 1;
  }
  std::cout << "page_bytes " << page.size() << "\n"
            << "state_bytes " << state.size() << "\n"
            << "queries " << queries.size() << "\n"
            << "answer_bytes " << answerBytes << "\n"
            << "cut_ms " << cutMs << "\n"
            << "parse_ms " << parseMs << "\n"
            << "query_ms " << queryMs << "\n"
            << "total_ms " << totalMs << "\n"
            << "nlohmann_parse_ms " << otherParseMs << "\n"
            << "nlohmann_query_ms " << otherQueryMs << "\n";
  return 0;
}
