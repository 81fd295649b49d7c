// How the engine talks to its host outside the normal return values: the
// progress callback a host follows an evaluation with, and the exceptions
// that must pass the model server's retry unchanged.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace kesto::ml_core {

// Hosts own their callbacks through std::shared_ptr of the concrete class;
// the destructor is protected so nobody deletes one through this base.
class ProgressCallback {
 public:
  ProgressCallback() = default;

  // True when the host wants the running evaluation to stop.
  virtual bool is_cancelled() = 0;
  // `processed` and `total` have changed; the implementation reads them.
  virtual void on_progress() = 0;

  // Stores both counts, calls on_progress and returns true.
  bool set_nodes_processed(int processed, int total);

  int processed = 0;
  int total = 0;

 protected:
  ~ProgressCallback() = default;
  ProgressCallback(const ProgressCallback&) = default;
  ProgressCallback& operator=(const ProgressCallback&) = default;
};

class EmptyCallback : public ProgressCallback {
 public:
  bool is_cancelled() override;
  void on_progress() override;
};

// A text written for the end user. The text is in `message` (a static text,
// shared by copies). what() names the failure behind it when one is given,
// and is the standard one otherwise.
class MessageToUserException : public std::exception {
 public:
  explicit MessageToUserException(const char* message) noexcept : message(message) {}
  MessageToUserException(const char* message, const std::string& cause)
      : message(message), cause(std::make_shared<const std::string>(cause)) {}

  const char* what() const noexcept override { return cause ? cause->c_str() : std::exception::what(); }

  const char* message;

 private:
  std::shared_ptr<const std::string> cause;  // shared, so copies cannot throw
};

// An engine failure whose what() names its cause, thrown after the cause is
// logged. Catch sites for std::exception see it as before.
class EngineError : public std::exception {
 public:
  explicit EngineError(const std::string& cause) : cause(std::make_shared<const std::string>(cause)) {}
  const char* what() const noexcept override { return cause->c_str(); }

 private:
  std::shared_ptr<const std::string> cause;
};

// A failure that no amount of memory cures: model bytes that cannot be read
// or parsed, an input that cannot be converted. The model server reports it
// at once instead of unloading every model and trying again.
class DataError : public EngineError {
 public:
  using EngineError::EngineError;
};

// A cancellation travelling through the model server without its retry.
class InterruptCancelException : public std::exception {};

}  // namespace kesto::ml_core
