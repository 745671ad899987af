// launchd, as root, parses what any user sends it: property lists and control requests.
// Neither may crash it, and what the parser accepts must hold what launchd relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/launchd/control_protocol.h"
#include "platform/launchd/job_description.h"
#include "platform/launchd/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace kavrel::launchd;
  ParsedJobDescription parsed = parseJobDescription(input);
  if (const auto* job = std::get_if<JobDescription>(&parsed)) {
    if (!isValidLabel(job->label) || job->program.empty() || job->program.front() != '/' ||
        job->arguments.empty()) {
      __builtin_trap();
    }
    for (const std::string& name : job->machServices) {
      if (!isValidMachServiceName(name)) __builtin_trap();
    }
  }
  if (std::optional<Request> request = decodeRequest(input)) {
    if (decodeRequest(encodeRequest(*request))->fields != request->fields) __builtin_trap();
    for (const std::string& field : request->fields) {
      (void)parseDomainTarget(field);
      (void)parseServiceTarget(field);
    }
  }
  (void)decodeReply(input);
  return 0;
}
