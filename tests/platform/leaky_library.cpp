// A library built as the platform library once was, everything visible: the export check
// must name the hardware class that leaks from it.
namespace hw {

class Leaked {
public:
    virtual ~Leaked();
    int Step();
};

Leaked::~Leaked() = default;
int Leaked::Step() { return 1; }

}  // namespace hw
