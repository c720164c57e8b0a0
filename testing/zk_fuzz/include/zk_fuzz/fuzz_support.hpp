#pragma once
// What the harnesses share: a scratch folder of their own, and a tiny bundle format that carries
// several files in one fuzz input (readers of a project or a model open more than one file).
//
// Bundle: entries of [name length: 1 byte][name][size: 4 bytes little-endian][bytes], to the end of
// the input. A cut entry keeps what is there; names are flattened to one folder level below the
// scratch folder, so an input cannot write anywhere else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::fuzz {

struct bundle_file
{
    std::string name;
    std::string bytes;
};

std::vector<bundle_file> read_bundle(const std::uint8_t* data, std::size_t size);
std::string write_bundle(const std::vector<bundle_file>& files);
// The files of a folder, with paths relative to it, in name order (to make seeds from what a
// writer left there).
std::vector<bundle_file> files_of(const std::filesystem::path& folder);

// An empty folder of this process, the same one at every call (emptied each time).
std::filesystem::path scratch_folder();
// Writes the bundle's files into the emptied scratch folder; returns it.
std::filesystem::path unpack(const std::vector<bundle_file>& files);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// "--write-seeds=DIR" among the arguments: the folder to write the seed corpus to, else empty.
std::filesystem::path seeds_folder(int argc, char** argv);
// For LLVMFuzzerInitialize: when the arguments ask for seeds, writes them with `write` into that
// folder and ends the process.
void write_seeds_if_asked(int argc, char** argv, void (*write)(const std::filesystem::path& folder));
void write_seed(const std::filesystem::path& folder, const std::string& name, std::string_view bytes);

// For LLVMFuzzerInitialize, before anything keeps the arguments (libFuzzer reads its flags after that
// call): adds "-max_len=<bytes>" unless a -max_len is given, so that a fuzzing session makes inputs as
// large as the reader's largest structure (libFuzzer's own default is the largest corpus file, at
// least 4096 bytes).
void default_max_len(int* argc, char*** argv, std::size_t bytes);

} // namespace zk::fuzz
