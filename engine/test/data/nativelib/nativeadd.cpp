// A small library for native-call tests.
extern "C" int add(int a, int b) { return a + b; }
extern "C" double half(double value) { return value / 2; }
extern "C" unsigned long long same64(unsigned long long value) { return value; }
