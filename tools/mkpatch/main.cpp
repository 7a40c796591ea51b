// mkpatch: builds GRF patches, full-client ZIPs and manifest entries. See kUsage in mkpatch.cpp.
#include <iostream>

#include "mkpatch.h"
#include "publish.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = mkpatch::Run(args, std::cout);
  if (st) return 0;
  std::cerr << "mkpatch: " << st.error().Message() << "\n";
  if (base::Is(st.error(), mkpatch::ErrUsage)) {
    std::cerr << "\n" << mkpatch::kUsage << mkpatch::kPublishUsage;
    return 2;
  }
  return 1;
}
