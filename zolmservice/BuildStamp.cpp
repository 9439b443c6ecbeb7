// The date and time of the build, for the version line. Alone in its file:
// the compiler cache never reuses an object that expands __DATE__ or
// __TIME__, so whatever file holds them compiles on every build.
namespace zolm {
namespace zolmservice {

extern const char* const kZOLMBuildStamp;
const char* const kZOLMBuildStamp = __DATE__ " " __TIME__;

}  // namespace zolmservice
}  // namespace zolm
