// Writes seed inputs for fuzz_container_reader into the folder given.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "container_masking.h"
#include "models/payload_scrambler.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_container_seeds <folder>\n";
    return 2;
  }
  int count = 0;
  for (std::size_t length : {0, 1, 9, 40, 300}) {
    std::vector<char> container(length, 'p');
    if (!kesto::ml_core::obfuscate_payload(container, kesto::fuzz::kKey)) return 1;
    std::vector<char> plain = container;
    kesto::fuzz::apply_masking(plain, false);
    for (auto [mode, bytes] : {std::pair<char, std::vector<char>>{0, container}, {1, plain}}) {
      std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(count++), std::ios::binary);
      out.put(mode);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  return 0;
}
