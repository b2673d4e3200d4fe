#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/consolefrontend.h"
#include "cli/stopsignals.h"
#include "clip/clipper.h"
#include "clip/scrambler.h"
#include "core/session.h"
#include "util/text.h"

namespace cli {

namespace {

constexpr const char* cutUsage =
    "cut SOURCE [--from T] [--to T] [--no-video] [--no-audio] [--name NAME] [--save-dir DIR]";

// The clip page on the command line: each lblCutInfo text becomes a "label TEXT" line.
class ConsoleCutView : public clip::CutView {
public:
  explicit ConsoleCutView(ConsoleFrontend& console) : console_(console) {}
  void setCutInfo(const std::string& text) override {
    last_ = text;
    console_.printLine("label " + oneLine(text));
  }
  void setCutEnabled(bool) override {}
  void resetBoxes() override {}
  // The last label: a failed cut's reason.
  const std::string& lastInfo() const { return last_; }

private:
  ConsoleFrontend& console_;
  std::string last_;
};

// SOURCE as the clipper takes it: an address or a scrambled one as typed, a file in full.
std::string sourceArgument(const std::string& given) {
  const std::string typed(util::trimmed(given));
  if (typed.empty() || typed.find("://") != std::string::npos ||
      clip::scrambleText(typed, clip::Scramble::Reveal) != typed)
    return given;
  return callerPath(typed);
}

}  // namespace

int runCutCommand(const std::vector<std::string>& args) {
  clip::CutRequest request;
  bool haveSource = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool takesValue = arg == "--from" || arg == "--to" || arg == "--name" || arg == "--save-dir";
    if (takesValue && i + 1 == args.size()) {
      const char* placeholder = arg == "--name" ? " NAME" : arg == "--save-dir" ? " DIR" : " T";
      return usageError(arg + placeholder, "the value is missing", cutUsage);
    }
    if (arg == "--from")
      request.from = args[++i];
    else if (arg == "--to")
      request.to = args[++i];
    else if (arg == "--name")
      request.saveName = args[++i];
    else if (arg == "--save-dir")
      request.saveDir = callerPath(args[++i]);
    else if (arg == "--no-video")
      request.video = false;
    else if (arg == "--no-audio")
      request.audio = false;
    else if (!arg.empty() && arg[0] == '-')
      return usageError(arg, "unknown option", cutUsage);
    else if (!haveSource) {
      request.source = sourceArgument(arg);
      haveSource = true;
    } else
      return usageError(arg, "unexpected argument", cutUsage);
  }
  if (!haveSource) return usageError("SOURCE", "missing", cutUsage);
  // The clip page refuses such a time with a label; here it is a bad argument, and nothing runs.
  for (const auto& [option, value] : {std::pair{"--from ", &request.from}, std::pair{"--to ", &request.to}})
    if (!clip::readableTime(*value))
      return usageError(option + *value, "not a time ([[HH:]MM:]SS with minutes and seconds below 60, or seconds)",
                        cutUsage);

  if (!runDirReady({util::Tool::Ffmpeg})) return 1;
  ConsoleFrontend console;
  // A stop asked for ends ffmpeg as Ctrl+C would, and the cut judges what it made.
  StopSignals signals([&console] { console.askStop(); });
  core::Session session(console);
  console.show(session);
  session.recover();
  ConsoleCutView view(console);
  const clip::CutResult result = session.cut(request, view);
  if (result.outcome != clip::CutOutcome::Done) {
    const std::vector<util::PlainFrontend::Message> messages = console.messages();
    return failed(result.outcome == clip::CutOutcome::NoSource && !messages.empty() ? messages.back().text
                                                                                     : view.lastInfo());
  }
  console.printLine("saved " + oneLine(result.path));
  return 0;
}

}  // namespace cli
