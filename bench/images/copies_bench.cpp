// Makes the sized copies of one picture, once, in a fresh process: run by bench/images/run.py,
// which measures the wall time and the peak resident memory of the whole process.
//   copies_bench WORKDIR FOLDER NAME   (WORKDIR holds images/FOLDER/NAME)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "images/images.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: copies_bench WORKDIR FOLDER NAME\n");
    return 2;
  }
  if (::chdir(argv[1]) != 0) {
    std::perror("chdir");
    return 2;
  }
  if (auto ok = zarvo::images::start(1); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  auto made = zarvo::images::ensureCopies(argv[2], argv[3]);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message.c_str());
    return 1;
  }
  std::printf("%dx%d", made->width, made->height);
  for (int w : made->widths) std::printf(" %d", w);
  std::printf("\n");
  return 0;
}
