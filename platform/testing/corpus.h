// Where tests find the shared corpus of real databases: $HVQ_CORPUS_DIR
// when set and not empty, else the build's HVQ_DEFAULT_CORPUS_DIR
// (../shared/corpus beside the repository), else ../shared/corpus from
// the working folder. Tests skip, saying so, when HaveCorpus() is false.
#ifndef HVQ_PLATFORM_TESTING_CORPUS_H_
#define HVQ_PLATFORM_TESTING_CORPUS_H_

#include <cstdlib>
#include <filesystem>
#include <string>

namespace hvq::testing {

inline std::string CorpusDir() {
  if (const char* env = std::getenv("HVQ_CORPUS_DIR"); env && *env) return env;
#ifdef HVQ_DEFAULT_CORPUS_DIR
  return HVQ_DEFAULT_CORPUS_DIR;
#else
  return "../shared/corpus";
#endif
}

// True when the corpus and its MANIFEST.tsv are there.
inline bool HaveCorpus() {
  return std::filesystem::exists(CorpusDir() + "/MANIFEST.tsv");
}

}  // namespace hvq::testing

#endif  // HVQ_PLATFORM_TESTING_CORPUS_H_
