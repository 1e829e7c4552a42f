// The recorder's files, read back by ffprobe: what the project's encoders produced must come out
// as a playable track of the right codec, size and frame count, without re-encoding.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/Json.hpp"
#include "platform/linux/ffmpeg/FfmpegAudioCompression.hpp"
#include "platform/linux/ffmpeg/FfmpegVideoCompression.hpp"
#include "session/AudioEncoder.hpp"
#include "session/VideoEncoder.hpp"
#include "viewer/SessionRecorder.hpp"

namespace brivel::tools {
namespace {

using Codec = VideoConfig::Codec;

// A moving square on a gradient, so every frame differs from the one before.
void paint(PixelBuffer& picture, int n) {
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const bool square = std::abs(x - (n * 5) % picture.width()) < 12 && std::abs(y - picture.height() / 2) < 12;
            picture.luma()[y * picture.lumaStride() + x] = std::uint8_t(square ? 220 : 40 + x * 120 / picture.width());
        }
    for (int y = 0; y < picture.height() / 2; ++y)
        for (int x = 0; x < picture.width(); ++x) picture.chroma()[y * picture.chromaStride() + x] = 128;
}

struct Stream {
    std::string type, codec;
    int width = 0, height = 0;
    long long frames = 0;
    int sampleRate = 0, channels = 0;
};

std::vector<Stream> probe(const std::string& path) {
    const std::string command = std::string(BRIVEL_FFPROBE) +
                                " -v error -count_frames -show_entries "
                                "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels "
                                "-of json '" + path + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        pclose(pipe);
    }
    std::vector<Stream> streams;
    auto root = nlohmann::json::parse(output, nullptr, false);
    if (root.is_discarded() || !root.contains("streams")) return streams;
    for (const auto& s : root["streams"]) {
        Stream stream;
        stream.type = s.value("codec_type", "");
        stream.codec = s.value("codec_name", "");
        stream.width = s.value("width", 0);
        stream.height = s.value("height", 0);
        stream.frames = std::stoll(s.value("nb_read_frames", std::string("0")));
        stream.sampleRate = std::stoi(s.value("sample_rate", std::string("0")));
        stream.channels = s.value("channels", 0);
        streams.push_back(stream);
    }
    return streams;
}

struct Case {
    const char* extension;
    Codec codec;
    bool audio;
};

// "mkv_h264" or "mp4_h264_audio": the test's name and what failure messages print.
std::string caseName(const Case& c) {
    return std::string(c.extension) + "_" + std::string(rawValue(c.codec)) + (c.audio ? "_audio" : "");
}
void PrintTo(const Case& c, std::ostream* out) { *out << caseName(c); }

class SessionRecorderTest : public ::testing::TestWithParam<Case> {
protected:
    std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                      ("brivel-recorder-" + std::to_string(getpid()));
    void SetUp() override { std::filesystem::create_directories(directory); }
    void TearDown() override { std::filesystem::remove_all(directory); }
};

// 60 frames of 320x240 at 30 fps; with audio, one second of a tone from the AAC encoder, whose
// time stamps (like the host's) start at zero and repeat within one captured buffer.
TEST_P(SessionRecorderTest, WritesWhatTheEncodersProduced) {
    const Case c = GetParam();
    FfmpegVideoOptions options;
    options.softwareHevc = true;
    auto encoder = VideoEncoder::create(makeFfmpegVideoCompression(options), 320, 240, 1'000'000, 30, {c.codec});
    if (!encoder) GTEST_SKIP() << "no encoder for " << rawValue(c.codec);

    const std::string path = (directory / (std::string("session.") + c.extension)).string();
    SessionRecorder recorder(path, c.audio);
    std::vector<VideoFrame> frames;
    encoder->onOutput = [&](const std::optional<VideoConfig>& config, const VideoFrame& frame) {
        if (config) recorder.setVideoConfig(*config);
        recorder.addVideo(frame);
        frames.push_back(frame);
    };
    AudioEncoder sound(makeFfmpegAudioCompression());
    std::size_t audioPackets = 0;
    sound.onConfig = [&](const AudioConfig& config) { recorder.setAudioConfig(config); };
    sound.onPacket = [&](const AudioPacket& packet) {
        recorder.addAudio(packet);
        ++audioPackets;
    };

    PixelBuffer picture(320, 240);
    const double start = 1000.0;  // the host's clock does not start at zero
    for (int n = 0; n < 60; ++n) {
        paint(picture, n);
        encoder->encode(picture, start + n / 30.0);
        if (c.audio && n % 3 == 0) {  // 4800 frames of 440 Hz every 0.1 s
            AudioBuffer pcm;
            for (int i = 0; i < 4800; ++i) {
                const float value = 0.3f * float(std::sin(2 * M_PI * 440 * (n / 3 * 4800 + i) / 48000.0));
                pcm.samples.push_back(value);
                pcm.samples.push_back(value);
            }
            sound.encode(pcm);
        }
    }
    ASSERT_EQ(frames.size(), 60u);
    ASSERT_TRUE(recorder.finish()) << recorder.failure().value_or("");
    EXPECT_EQ(recorder.totals().videoFrames, 60);
    EXPECT_EQ(recorder.totals().dropped, 0);

    const auto streams = probe(path);
    ASSERT_EQ(streams.size(), c.audio ? 2u : 1u) << path;
    EXPECT_EQ(streams[0].type, "video");
    EXPECT_EQ(streams[0].codec, c.codec == Codec::h264 ? "h264" : "hevc");
    EXPECT_EQ(streams[0].width, 320);
    EXPECT_EQ(streams[0].height, 240);
    EXPECT_EQ(streams[0].frames, 60);
    if (c.audio) {
        EXPECT_EQ(streams[1].type, "audio");
        EXPECT_EQ(streams[1].codec, "aac");
        EXPECT_EQ(streams[1].sampleRate, 48000);
        EXPECT_EQ(streams[1].channels, 2);
        EXPECT_EQ(recorder.totals().audioPackets, std::int64_t(audioPackets));
        EXPECT_EQ(streams[1].frames, std::int64_t(audioPackets));
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, SessionRecorderTest,
                         ::testing::Values(Case{"mkv", Codec::h264, false}, Case{"mp4", Codec::h264, true},
                                           Case{"mkv", Codec::hevc, true}, Case{"mp4", Codec::hevc, false}),
                         [](const auto& info) { return caseName(info.param); });

// Frames before the first key frame cannot be decoded and must not start the file; a file that
// never got a key frame is no recording.
TEST(SessionRecorderEdges, NothingBeforeTheFirstKeyFrame) {
    const std::string path = (std::filesystem::temp_directory_path() / ("brivel-empty-" + std::to_string(getpid()) + ".mkv")).string();
    SessionRecorder recorder(path, false);
    recorder.addVideo(VideoFrame{true, 1, {0, 0, 0, 1, 0x65}});  // no config yet
    recorder.setVideoConfig(VideoConfig{Codec::h264, 16, 16, {{0x67, 0x42}, {0x68, 0xce}}});
    recorder.addVideo(VideoFrame{false, 2, {0, 0, 0, 1, 0x41}});
    EXPECT_FALSE(recorder.finish());
    EXPECT_EQ(recorder.totals().dropped, 2);
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace brivel::tools
