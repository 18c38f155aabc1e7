#pragma once
// A file on disk handed to a media player as the file system names it. The player's own
// reading of a file address loses letters outside ASCII ("phim ngắn.mp4" would not open),
// so the player reads the file through a device opened here, under the file's own path.
#include <filesystem>

class QMediaPlayer;

namespace calderix::ui {

// The player's source becomes `file`; the opened device lives as long as the player (or
// until the next source). A file that cannot be opened reaches the player's errorOccurred.
void set_local_source(QMediaPlayer* player, const std::filesystem::path& file);

}  // namespace calderix::ui
