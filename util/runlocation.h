#pragma once

#include <string>

// Where the window program and fetchora-cli keep their run directory. A portable run directory is
// the program's own folder (it holds Bin/ and may be written); a program installed as a package (in
// /usr/bin, with its data in /usr/share/fetchora) uses one run directory per user, laid out at its
// first start.
namespace util::runlocation {

struct RunLocation {
  std::string runDir;
  bool installed = false;
};

// The program's folder when it holds Bin/ and is writable; else dataHome/fetchora, where dataHome
// is $XDG_DATA_HOME when that is an absolute path, else $HOME/.local/share.
RunLocation choose(const std::string& programDir);

// The files of an installed program, found from its folder (the package's bin/).
struct InstalledFiles {
  std::string dataDir;  // rules.ini, bgMusic.wav, certificate-help.html
  std::string haltrec;  // the stop tool
};
InstalledFiles installedFiles(const std::string& programDir);

// What the layout found wrong; empty when the run directory is whole.
struct Layout {
  std::string problem;
};

// Lays out a per-user run directory like the portable one, and mends it at every start: Bin/ with
// links to the system's aria2c, ffmpeg and ffprobe (found on PATH) and to the installed Haltrec,
// links to the data files, a copy of rules.ini made once (a user's edits stay), and Download/ as
// a link to downloadFolder + "/Fetchora", created when missing. Entries the user made into files or
// folders of their own are left as they are.
Layout layOut(const std::string& runDir, const InstalledFiles& files, const std::string& downloadFolder);

// The user's download folder: XDG's DOWNLOAD user directory, else ~/Downloads.
std::string userDownloadFolder();

}  // namespace util::runlocation
