// A C++ library header in a deliverable: the device has none.
#include <atomic>
