// dxe-image-check DIR: checks every .efi below DIR, and every .drv (the test drivers named so to
// stay out of driver folders), found now, so images added since configuring are covered too;
// fails when one is wrong or none exists.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "tests/image-check/ImageCheck.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: dxe-image-check <firmware build directory>\n";
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> images;
  for (fs::recursive_directory_iterator it(argv[1], ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && (it->path().extension() == ".efi" || it->path().extension() == ".drv"))
      images.push_back(it->path());
  if (ec) {
    std::cerr << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  if (images.empty()) {
    std::cerr << "no .efi image below " << argv[1] << "\n";
    return 1;
  }
  int failed = 0;
  for (const fs::path &path : images) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto problems = image_check::CheckImage(bytes);
    std::cout << (problems.empty() ? "ok   " : "FAIL ") << path.string() << "\n";
    for (const auto &p : problems) std::cout << "       " << p << "\n";
    failed += !problems.empty();
  }
  std::cout << images.size() << " image(s), " << failed << " failed\n";
  return failed ? 1 : 0;
}
