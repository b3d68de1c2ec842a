#pragma once
// Our own narrow view of NVIDIA TensorRT and the CUDA driver, as the TensorRT detector uses them:
// deserialise an engine, bind device buffers to its tensors, queue copies and a run on a stream,
// wait. No TensorRT is installed on our build machines, so `installed_platform()` is empty there and
// HAS_TENSORRT is false; a real binding (or a test stand-in) implements these classes and installs
// itself with `install_platform`.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::sdk::tensorrt {

class DeviceBuffer {
 public:
  virtual ~DeviceBuffer() = default;  // frees the device memory
  virtual std::size_t size() const = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Waits until everything queued on the stream has finished; throws on a device error.
  virtual void synchronize() = 0;
};

// Result of one of the execute forms: Unsupported stands for a form that the installed TensorRT does
// not offer (the binding's AttributeError/TypeError); Failed for a form that ran and reported failure.
enum class RunStatus { Ok, Failed, Unsupported };

class ExecutionContext {
 public:
  virtual ~ExecutionContext() = default;
  // False when this TensorRT has no named tensor addresses (older generations).
  virtual bool set_tensor_address(const std::string& name, DeviceBuffer& buffer) = 0;
  // The three generations of the execute call, newest first.
  virtual RunStatus execute_v3(Stream& stream) = 0;
  virtual RunStatus execute_v2(const std::vector<DeviceBuffer*>& bindings, Stream& stream) = 0;
  virtual RunStatus execute(int batch_size, const std::vector<DeviceBuffer*>& bindings, Stream& stream) = 0;
};

struct TensorInfo {
  std::string name;
  bool is_input = false;
  std::size_t bytes = 0;  // size of the tensor for a batch of one; 0 when the engine does not say
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The engine's input/output tensors in index order; empty when tensors cannot be named.
  virtual std::vector<TensorInfo> io_tensors() const = 0;
  virtual std::unique_ptr<ExecutionContext> create_execution_context() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // nullptr when the bytes are not a usable engine.
  virtual std::unique_ptr<Engine> deserialize_engine(const std::string& serialized) = 0;
  virtual std::unique_ptr<DeviceBuffer> allocate(std::size_t bytes) = 0;
  virtual std::unique_ptr<Stream> create_stream() = 0;
  // Queue copies of `bytes` bytes on `stream`.
  virtual void copy_to_device(DeviceBuffer& target, const void* source, std::size_t bytes, Stream& stream) = 0;
  virtual void copy_to_host(void* target, DeviceBuffer& source, std::size_t bytes, Stream& stream) = 0;
};

// The installed TensorRT, or nullptr (HAS_TENSORRT false).
std::shared_ptr<Platform> installed_platform();
void install_platform(std::shared_ptr<Platform> platform);

}  // namespace tolvane::sdk::tensorrt
