/*
 * Turns scanner and job data into the text of the answers: XML for capabilities, status and page
 * sizes, JSON for the list of scanners. Each XML function makes a local Writer, which holds the
 * tree, appends elements in the order they will appear, and returns the saved text. The helpers
 * work through node handles that point into that tree, so none may outlive the Writer. Nothing is
 * kept between calls, and the current time comes in as an argument. The JSON is put together as a
 * plain string, with json_string escaping the values.
 */
#include "escl/documents.h"

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

namespace quorvel::escl {

namespace {

pugi::xml_node add(pugi::xml_node parent, const char* name) { return parent.append_child(name); }

// Callers pass plain text: pugixml escapes markup characters when the tree is saved. The text goes
// in through c_str(), so it ends at the first zero byte.
pugi::xml_node add(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node n = parent.append_child(name);
    n.text().set(text.c_str());
    return n;
}

class Writer {
public:
    explicit Writer(const char* root) {
        pugi::xml_node decl = doc_.append_child(pugi::node_declaration);
        decl.append_attribute("version") = "1.0";
        decl.append_attribute("encoding") = "UTF-8";
        root_ = doc_.append_child(root);
        // pugixml writes names as given and checks no prefixes, so the namespaces must be declared
        // here for a client to resolve the pwg: and scan: elements below the root.
        root_.append_attribute("xmlns:pwg") = pwg_namespace;
        root_.append_attribute("xmlns:scan") = scan_namespace;
        add(root_, "pwg:Version", protocol_version);
    }
    pugi::xml_node root() const { return root_; }
    std::string text() const {
        std::ostringstream out;
        doc_.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
        return out.str();
    }

private:
    pugi::xml_document doc_;
    pugi::xml_node root_;
};

void add_number(pugi::xml_node parent, const char* name, long long value) { add(parent, name, std::to_string(value)); }

// Writes the same block for platen and feeder. The resolutions must not be empty, because back()
// is read below, and the highest belongs last, since that one is announced as the optical maximum:
// 75, 150, 300 gives 300.
void add_input_caps(pugi::xml_node caps, const SourceCaps& s) {
    add_number(caps, "scan:MinWidth", min_length);
    add_number(caps, "scan:MaxWidth", s.max_width);
    add_number(caps, "scan:MinHeight", min_length);
    add_number(caps, "scan:MaxHeight", s.max_height);
    add_number(caps, "scan:MaxScanRegions", 1);
    pugi::xml_node profile = add(add(caps, "scan:SettingProfiles"), "scan:SettingProfile");
    pugi::xml_node modes = add(profile, "scan:ColorModes");
    for (ColorMode m : s.color_modes) add(modes, "scan:ColorMode", std::string(name_of(m)));
    pugi::xml_node formats = add(profile, "scan:DocumentFormats");
    for (DocumentFormat f : {DocumentFormat::jpeg, DocumentFormat::png, DocumentFormat::pdf}) {
        add(formats, "pwg:DocumentFormat", std::string(name_of(f)));
        add(formats, "scan:DocumentFormatExt", std::string(name_of(f)));
    }
    pugi::xml_node list = add(add(profile, "scan:SupportedResolutions"), "scan:DiscreteResolutions");
    // One number serves both axes: 300 is offered as 300 by 300, and mixed pairs do not appear.
    for (int r : s.resolutions) {
        pugi::xml_node one = add(list, "scan:DiscreteResolution");
        add_number(one, "scan:XResolution", r);
        add_number(one, "scan:YResolution", r);
    }
    pugi::xml_node intents = add(caps, "scan:SupportedIntents");
    for (const char* i : {"Document", "TextAndGraphic", "Photo", "Preview"}) add(intents, "scan:Intent", i);
    add_number(caps, "scan:MaxOpticalXResolution", s.resolutions.back());
    add_number(caps, "scan:MaxOpticalYResolution", s.resolutions.back());
    add_number(caps, "scan:RiskyLeftMargin", 0);
    add_number(caps, "scan:RiskyRightMargin", 0);
    add_number(caps, "scan:RiskyTopMargin", 0);
    add_number(caps, "scan:RiskyBottomMargin", 0);
}

std::string job_uri(const std::string& base_path, const JobInfo& j) { return base_path + "/ScanJobs/" + j.uuid; }

const char* job_state_reason(const JobInfo& j) {
    switch (j.state) {
    case JobState::processing: return "JobScanning";
    case JobState::completed: return "JobCompletedSuccessfully";
    case JobState::canceled: return "JobCanceledByUser";
    // A feeder that was empty from the start ends up here; once a page has been scanned, Job::run
    // takes an empty feeder as the normal end and the job is completed instead.
    case JobState::aborted: return j.condition == Condition::feeder_empty ? "AdfEmpty" : "JobAborted";
    }
    return "";
}

}  // namespace

const char* words_for(Condition c) {
    switch (c) {
    case Condition::none: return "Ready";
    case Condition::feeder_empty: return "The document feeder is empty";
    case Condition::jammed: return "Paper is jammed in the document feeder";
    case Condition::cover_open: return "The document feeder's cover is open";
    case Condition::busy: return "The scanner is busy or its lamp is warming up; try again shortly";
    case Condition::cancelled: return "The scan was cancelled";
    case Condition::error: return "The scanner reported an error";
    }
    return "";
}

// Three conditions have a feeder state of their own; status_document picks those out before
// calling and decides the rest by whether the scanner is busy.
const char* adf_state_of(Condition c) {
    switch (c) {
    case Condition::feeder_empty: return "ScannerAdfEmpty";
    case Condition::jammed: return "ScannerAdfJam";
    case Condition::cover_open: return "ScannerAdfDoorOpen";
    default: return "ScannerAdfProcessing";
    }
}

std::string capabilities_document(const ScannerInfo& info, const std::string& admin_uri) {
    Writer w("scan:ScannerCapabilities");
    pugi::xml_node root = w.root();
    std::string make_and_model = info.vendor;
    // The space goes in only between two non-empty parts: an empty vendor with model X100 gives
    // X100, without a leading blank.
    if (!info.model.empty()) make_and_model += (make_and_model.empty() ? "" : " ") + info.model;
    add(root, "pwg:MakeAndModel", make_and_model);
    add(root, "pwg:SerialNumber", info.sane_name);
    add(root, "scan:UUID", info.uuid);
    add(root, "scan:AdminURI", admin_uri);
    if (const SourceCaps* platen = info.find(InputSource::platen)) {
        add_input_caps(add(add(root, "scan:Platen"), "scan:PlatenInputCaps"), *platen);
    }
    if (const SourceCaps* feeder = info.find(InputSource::feeder)) {
        pugi::xml_node adf = add(root, "scan:Adf");
        add_input_caps(add(adf, "scan:AdfSimplexInputCaps"), *feeder);
        add_number(adf, "scan:FeederCapacity", 50);
        add(add(adf, "scan:AdfOptions"), "scan:AdfOption", "DetectPaperLoaded");
    }
    return w.text();
}

std::string status_document(const ScannerService::Status& s, const std::string& base_path, Clock::time_point now) {
    Writer w("scan:ScannerStatus");
    pugi::xml_node root = w.root();
    root.append_attribute("xmlns:q") = own_namespace;
    add(root, "pwg:State", s.busy ? "Processing" : "Idle");
    if (s.has_feeder) {
        // A feeder problem outranks activity: a jam while busy is still reported as ScannerAdfJam.
        // With any other condition, s.busy alone decides.
        const bool condition = s.condition == Condition::feeder_empty || s.condition == Condition::jammed ||
                               s.condition == Condition::cover_open;
        add(root, "scan:AdfState", condition ? adf_state_of(s.condition)
                                   : s.busy  ? "ScannerAdfProcessing"
                                             : "ScannerAdfLoaded");
    }
    add(root, "q:Condition", words_for(s.condition));
    pugi::xml_node jobs = add(root, "scan:Jobs");
    for (const JobInfo& j : s.jobs) {
        pugi::xml_node info = add(jobs, "scan:JobInfo");
        add(info, "pwg:JobUri", job_uri(base_path, j));
        add(info, "pwg:JobUuid", j.uuid);
        add_number(info, "scan:Age", std::chrono::duration_cast<std::chrono::seconds>(now - j.created).count());
        add_number(info, "pwg:ImagesCompleted", j.images_completed);
        add_number(info, "pwg:ImagesToTransfer", j.images_to_transfer);
        add(info, "pwg:JobState", std::string(name_of(j.state)));
        add(add(info, "pwg:JobStateReasons"), "pwg:JobStateReason", job_state_reason(j));
        // The fraction becomes a whole percentage, cut off and not rounded: 0.425 gives 42.
        add_number(info, "q:PageProgress", static_cast<long long>(j.page_progress * 100));
        if (j.condition != Condition::none) add(info, "q:Condition", words_for(j.condition));
    }
    return w.text();
}

std::string image_info_document(const JobInfo& job, const ImageInfo& image, const std::string& base_path) {
    Writer w("scan:ScanImageInfo");
    pugi::xml_node root = w.root();
    add(root, "pwg:JobUri", job_uri(base_path, job));
    add(root, "pwg:JobUuid", job.uuid);
    add_number(root, "scan:ActualWidth", image.width);
    add_number(root, "scan:ActualHeight", image.height);
    add_number(root, "scan:ActualBytesPerLine", static_cast<long long>(image.bytes_per_line));
    return w.text();
}

namespace {

std::string json_string(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: where char is signed, the bytes of UTF-8 text beyond ASCII would
    // be negative and be taken for control characters below. Here they go through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string scanner_list(const std::vector<const ScannerService*>& scanners) {
    std::string out = "[";
    for (const ScannerService* s : scanners) {
        // Before the first scanner there is only the opening bracket, so a size above 1 means a
        // comma is due; an empty list gives [].
        if (out.size() > 1) out += ",";
        out += "{\"name\":" + json_string(s->info().sane_name) + ",\"base\":" + json_string(s->base_path()) +
               ",\"vendor\":" + json_string(s->info().vendor) + ",\"model\":" + json_string(s->info().model) + "}";
    }
    return out + "]";
}

}  // namespace quorvel::escl
