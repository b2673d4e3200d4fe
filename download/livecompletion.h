#pragma once

namespace util {
class Frontend;
}

namespace download {

struct Recording;

// Joins, judges and saves the recording: once per recording, after its ffmpeg has gone (or, when
// it has not, judging the file where it is and leaving it there). A recording that holds data goes
// to the save folder as TITLE.mp4 whatever the verdict: it is the user's. Parts of one recording
// are joined into one file (by a copy when their streams agree, else encoded anew; kept apart when
// they hold other streams), an HLS recording becomes an MP4, and the row, the status, the chime and
// taskEnded tell how it ended. With pump the tools it runs hear of the frontend's stop and closing.
void completeRecording(util::Frontend& frontend, Recording& recording, bool pump);

}  // namespace download
