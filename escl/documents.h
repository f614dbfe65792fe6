// The XML documents the server answers with.
#pragma once

#include <string>

#include "escl/job.h"
#include "escl/scanner_service.h"

namespace quorvel::escl {

inline constexpr const char* protocol_version = "2.63";
// The smallest area a scan may have, in 1/300 inch.
inline constexpr int min_length = 16;

// `admin_uri` is the browser page's address as the client reached it.
std::string capabilities_document(const ScannerInfo& info, const std::string& admin_uri);
std::string status_document(const ScannerService::Status& status, const std::string& base_path,
                            Clock::time_point now);
std::string image_info_document(const JobInfo& job, const ImageInfo& image, const std::string& base_path);

// The scanners for the browser page, as JSON: name, base path, make and model.
std::string scanner_list(const std::vector<const ScannerService*>& scanners);

// A condition in words for people, and as the feeder's state for clients.
const char* words_for(Condition c);
const char* adf_state_of(Condition c);

}  // namespace quorvel::escl
