#pragma once
// What ffprobe (Debian package ffmpeg) reads of the first video stream of a file, frames counted by
// decoding them. Header-only: test programs that include it use Qt Core themselves.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace zk::test {

struct video_probe
{
    bool ran = false;
    QString codec;
    int width = 0;
    int height = 0;
    QString rate;     // "25/1"
    int frames = -1;  // decoded frames
    QString errors;   // what ffprobe reported on its error output
};

inline video_probe probe_video(const QString& path)
{
    video_probe result;
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"), QStringLiteral("-select_streams"),
            QStringLiteral("v:0"), QStringLiteral("-show_entries"),
            QStringLiteral("stream=codec_name,width,height,r_frame_rate,nb_read_frames"), QStringLiteral("-of"),
            QStringLiteral("default=noprint_wrappers=1"), path });
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return result;
    result.ran = true;
    result.errors = QString::fromUtf8(probe.readAllStandardError()).trimmed();
    for (const QString& line : QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QString key = line.section(QLatin1Char('='), 0, 0);
        const QString value = line.section(QLatin1Char('='), 1).trimmed();
        if (key == QLatin1String("codec_name"))
            result.codec = value;
        else if (key == QLatin1String("width"))
            result.width = value.toInt();
        else if (key == QLatin1String("height"))
            result.height = value.toInt();
        else if (key == QLatin1String("r_frame_rate"))
            result.rate = value;
        else if (key == QLatin1String("nb_read_frames"))
            result.frames = value.toInt();
    }
    return result;
}

} // namespace zk::test
