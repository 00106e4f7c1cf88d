// A C++11 construct in a deliverable: the dialect check names it.
void* Nothing() { return nullptr; }
