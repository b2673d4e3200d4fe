// fetchora_chime OUTPUT: writes the notification sound, two bell-like tones, as a 16-bit mono WAV.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numbers>
#include <vector>

namespace {

constexpr int sampleRate = 22050;

void putLittleEndian(std::vector<char>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A struck tone: the fundamental with a quieter octave, dying away exponentially.
void appendTone(std::vector<std::int16_t>& samples, double frequency, double seconds) {
  const int count = static_cast<int>(seconds * sampleRate);
  const int attack = sampleRate / 200;
  for (int i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / sampleRate;
    const double envelope = (i < attack ? static_cast<double>(i) / attack : 1.0) * std::exp(-6.0 * t);
    const double wave = std::sin(2 * std::numbers::pi * frequency * t) +
                        0.3 * std::sin(4 * std::numbers::pi * frequency * t);
    samples.push_back(static_cast<std::int16_t>(std::lround(0.45 * 32767 * envelope * wave / 1.3)));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: fetchora_chime OUTPUT.wav\n";
    return 2;
  }
  std::vector<std::int16_t> samples;
  appendTone(samples, 1318.5, 0.35);
  appendTone(samples, 1046.5, 0.55);

  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<char> file;
  file.insert(file.end(), {'R', 'I', 'F', 'F'});
  putLittleEndian(file, 36 + dataBytes, 4);
  file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  putLittleEndian(file, 16, 4);           // format block size
  putLittleEndian(file, 1, 2);            // PCM
  putLittleEndian(file, 1, 2);            // mono
  putLittleEndian(file, sampleRate, 4);
  putLittleEndian(file, sampleRate * 2, 4);
  putLittleEndian(file, 2, 2);            // bytes per frame
  putLittleEndian(file, 16, 2);           // bits per sample
  file.insert(file.end(), {'d', 'a', 't', 'a'});
  putLittleEndian(file, dataBytes, 4);
  for (const std::int16_t sample : samples) putLittleEndian(file, static_cast<std::uint16_t>(sample), 2);

  // Every build lays out the run directory: a file already as it should be is left alone, so that
  // a window reading it meanwhile never sees it cut short.
  std::ifstream existing(argv[1], std::ios::binary);
  if (std::vector<char>(std::istreambuf_iterator<char>(existing), {}) == file) return 0;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  return out ? 0 : 1;
}
