#pragma once

namespace halvix::scaffold {

// The starter project's file texts; see scaffold_texts.cpp.
extern const char* const kMainScript;
extern const char* const kLayout;
extern const char* const kIndexPage;
extern const char* const kDocsPage;
extern const char* const kContactPage;
extern const char* const kNavPartial;
extern const char* const kConfiguration;
extern const char* const kReadme;
extern const char* const kStyleSheet;
extern const char* const kAppTest;
extern const char* const kSeedScript;

} // namespace halvix::scaffold
