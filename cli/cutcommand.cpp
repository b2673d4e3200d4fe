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
    const bool hasValue = i + 1 < args.size();
    if (arg == "--from" && hasValue)
      request.from = args[++i];
    else if (arg == "--to" && hasValue)
      request.to = args[++i];
    else if (arg == "--name" && hasValue)
      request.saveName = args[++i];
    else if (arg == "--save-dir" && hasValue)
      request.saveDir = args[++i];
    else if (arg == "--no-video")
      request.video = false;
    else if (arg == "--no-audio")
      request.audio = false;
    else if (!haveSource && (arg.empty() || arg[0] != '-')) {
      request.source = arg;
      haveSource = true;
    } else
      return usage(cutUsage);
  }
  if (!haveSource) return usage(cutUsage);

  ConsoleFrontend console;
  download::recoverAtStart(console);
  ConsoleCutView view(console);
  const clip::CutResult result = clip::runCut(request, console, view);
  if (result.outcome != clip::CutOutcome::Done) return 1;
  console.printLine("saved " + oneLine(result.path));
  return 0;
}

}  // namespace cli
