#include "ui/components/local_media.h"

#include <QFile>
#include <QMediaPlayer>
#include <QUrl>

namespace calderix::ui {

void set_local_source(QMediaPlayer* player, const std::filesystem::path& file) {
  const QString path = QString::fromStdString(file.string());
  const QUrl url = QUrl::fromLocalFile(path);
  // The device of the source before goes with it.
  for (auto* old : player->findChildren<QFile*>(QStringLiteral("localMediaSource"), Qt::FindDirectChildrenOnly)) {
    player->setSource(QUrl());
    old->deleteLater();
  }
  auto* device = new QFile(path, player);
  device->setObjectName(QStringLiteral("localMediaSource"));
  if (!device->open(QIODevice::ReadOnly)) {
    // The player says why, as for any other file it cannot play.
    delete device;
    player->setSource(url);
    return;
  }
  player->setSourceDevice(device, url);
}

}  // namespace calderix::ui
