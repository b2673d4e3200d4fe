#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/consolefrontend.h"
#include "clip/clipper.h"
#include "download/leftovers.h"

namespace cli {

namespace {

constexpr const char* cutUsage =
    "cut SOURCE [--from T] [--to T] [--no-video] [--no-audio] [--name NAME] [--save-dir DIR]";

// The clip page on the command line: each lblCutInfo text becomes a "label TEXT" line.
class ConsoleCutView : public clip::CutView {
public:
  explicit ConsoleCutView(ConsoleFrontend& console) : console_(console) {}
  void setCutInfo(const std::string& text) override { console_.printLine("label " + oneLine(text)); }
  void setCutEnabled(bool) override {}
  void resetBoxes() override {}

private:
  ConsoleFrontend& console_;
};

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
      request.saveDir = args[++i];
    else if (arg == "--no-video")
      request.video = false;
    else if (arg == "--no-audio")
      request.audio = false;
    else if (!arg.empty() && arg[0] == '-')
      return usageError(arg, "unknown option", cutUsage);
    else if (!haveSource) {
      request.source = arg;
      haveSource = true;
    } else
      return usageError(arg, "unexpected argument", cutUsage);
  }
  if (!haveSource) return usageError("SOURCE", "missing", cutUsage);

  if (!runDirReady({util::Tool::Ffmpeg})) return 1;
  ConsoleFrontend console;
  download::recoverAtStart(console);
  ConsoleCutView view(console);
  const clip::CutResult result = clip::runCut(request, console, view);
  if (result.outcome != clip::CutOutcome::Done) return 1;
  console.printLine("saved " + oneLine(result.path));
  return 0;
}

}  // namespace cli
