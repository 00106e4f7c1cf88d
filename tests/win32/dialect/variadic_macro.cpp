// A variadic macro: the device's preprocessor has none.
#define FIRST(...) __VA_ARGS__
