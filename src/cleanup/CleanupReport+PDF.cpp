#include "cleanup/CleanupReport.h"

#include "cleanup/LocalTimeText.h"
#include "platform/ControlCharacters.h"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace geminor {

namespace {

// The page and its columns in PDF points, measured as the report's layout
// is: from the bottom of the page up. Drawing converts to cairo's
// top-left origin.
constexpr double pageWidth = 612;
constexpr double pageHeight = 792;
constexpr double pageTop = 742;
constexpr double bottomLimit = 50;
constexpr double textX = 50;
constexpr double textWidth = 512;
constexpr double labelX = 50;
constexpr double labelWidth = 150;  // at least; wider when a label needs it
constexpr double labelGap = 5;
constexpr double detailX = 62;
constexpr double detailWidth = 500;
constexpr double ruleWidth = 0.5;

struct Colour {
    double red, green, blue;
};
// Fixed stand-ins for the desktop's named colours, as on a light page.
constexpr Colour black{0, 0, 0};
constexpr Colour separatorColour{0.80, 0.80, 0.80};
constexpr Colour secondaryLabel{0.50, 0.50, 0.50};
constexpr Colour green{52 / 255.0, 199 / 255.0, 89 / 255.0};
constexpr Colour orange{1.0, 149 / 255.0, 0};
constexpr Colour red{1.0, 59 / 255.0, 48 / 255.0};
constexpr Colour blue{0, 122 / 255.0, 1.0};

enum class Face { bold, regular, monospace };

struct Font {
    Face face;
    double size;
};

// A name or message as the report shows it: on the line it belongs to, with
// its control characters (a line break in a name, say) and any bytes that
// are not UTF-8 written as escapes a reader can tell apart.
std::string shown(std::string_view text)
{
    return platform::escapeControlCharacters(text);
}

// yyyy-MM-dd HH:mm:ss in the local time zone.
std::string localDateTime(platform::Date date)
{
    return localTimeText(date, "%Y-%m-%d %H:%M:%S");
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
    void operator()(cairo_t* context) const { cairo_destroy(context); }
};
struct GObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};
struct FontDeleter {
    void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};

cairo_status_t appendToString(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The drawing state of one document: the current position and the page.
class Page {
public:
    Page(cairo_t* context, PangoContext* text) : context_(context), text_(text) {}

    double y = pageTop;

    // Lays `text` out in the column, its top at `top`; returns its height.
    double drawText(const std::string& text, const Font& font, const Colour& colour, double x, double width,
                    double top)
    {
        auto layout = layOut(text, font, width);
        PangoRectangle logical{};
        pango_layout_get_extents(layout.get(), nullptr, &logical);
        const double height = static_cast<double>(logical.height) / PANGO_SCALE;
        cairo_set_source_rgb(context_, colour.red, colour.green, colour.blue);
        cairo_move_to(context_, x, pageHeight - top);
        pango_cairo_show_layout(context_, layout.get());
        return height;
    }

    // The width of `text` on one line.
    double widthOf(const std::string& text, const Font& font)
    {
        auto layout = layOut(text, font, -1);
        PangoRectangle logical{};
        pango_layout_get_extents(layout.get(), nullptr, &logical);
        return static_cast<double>(logical.width) / PANGO_SCALE;
    }

    void draw(const std::string& text, const Font& font, const Colour& colour, double x, double width)
    {
        y -= drawText(text, font, colour, x, width, y);
    }

    void rule()
    {
        cairo_set_source_rgb(context_, separatorColour.red, separatorColour.green, separatorColour.blue);
        cairo_set_line_width(context_, ruleWidth);
        cairo_move_to(context_, textX, pageHeight - y);
        cairo_line_to(context_, textX + textWidth, pageHeight - y);
        cairo_stroke(context_);
    }

    void breakIfBelow(double needed)
    {
        if (y - needed < bottomLimit) {
            cairo_show_page(context_);
            y = pageTop;
        }
    }

private:
    // `text` laid out in `font`, wrapped at `width` (none when negative).
    std::unique_ptr<PangoLayout, GObjectDeleter> layOut(const std::string& text, const Font& font, double width)
    {
        std::unique_ptr<PangoLayout, GObjectDeleter> layout(pango_layout_new(text_));
        std::unique_ptr<PangoFontDescription, FontDeleter> description(pango_font_description_new());
        pango_font_description_set_family(description.get(), font.face == Face::monospace ? "Monospace" : "Sans");
        pango_font_description_set_weight(description.get(),
                                          font.face == Face::bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        pango_font_description_set_size(description.get(), static_cast<int>(font.size * PANGO_SCALE));
        pango_layout_set_font_description(layout.get(), description.get());
        pango_layout_set_width(layout.get(), width < 0 ? -1 : static_cast<int>(width * PANGO_SCALE));
        // A long path has no spaces to break at: it wraps between characters.
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        // File names are outside text: never markup. They come here escaped;
        // any other text that is not UTF-8, which Pango requires (given other
        // bytes it draws nothing from there on, this line and the rest of
        // the report), is shown with U+FFFD.
        std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())),
                                                        &g_free);
        pango_layout_set_text(layout.get(), valid.get(), -1);
        return layout;
    }

    cairo_t* context_;
    PangoContext* text_;
};

}  // namespace

std::optional<std::string> CleanupReport::pdfData() const
{
    auto bytes = std::make_unique<std::string>();
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_pdf_surface_create_for_stream(appendToString, bytes.get(), pageWidth, pageHeight));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return std::nullopt;
    std::unique_ptr<cairo_t, ContextDeleter> context(cairo_create(surface.get()));
    if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS)
        return std::nullopt;
    std::unique_ptr<PangoContext, GObjectDeleter> text(pango_cairo_create_context(context.get()));
    if (!text)
        return std::nullopt;
    // One point per user unit, so font sizes are the report's point sizes.
    pango_cairo_context_set_resolution(text.get(), 72.0);

    Page page(context.get(), text.get());
    page.draw("Geminor Cleanup Report", {Face::bold, 18}, black, textX, textWidth);
    page.y -= 8;
    page.rule();
    page.y -= 16;

    std::vector<std::pair<std::string, std::string>> rows = {
        {"Mode:", mode},
        {"Started:", localDateTime(startTime)},
        {"Completed:", endTime ? localDateTime(*endTime) : "\u2014"},
        {"Total Files:", std::to_string(fileResults.size())},
        {"Succeeded:", std::to_string(succeededCount())},
        {"Failed:", std::to_string(failedCount())},
        {"Cross-Volume Skipped:", std::to_string(crossVolumeSkippedCount())},
        {"Protected Skipped:", std::to_string(protectedSkippedCount())},
        {"Hash Verification Skipped:", std::to_string(hashSkippedCount())},
    };
    const auto folders = recoveryFolders();
    if (!folders.empty()) {
        std::string joined;
        for (const auto& folder : folders)
            joined += (joined.empty() ? "" : "\n") + shown(folder);
        rows.emplace_back("Recovery Folders:", joined);
    }
    // Every label on one line, as the fonts at hand draw it: the values
    // stand beside the widest.
    const Font labelFont{Face::bold, 11};
    double labelColumn = labelWidth;
    for (const auto& row : rows)
        labelColumn = std::max(labelColumn, std::ceil(page.widthOf(row.first, labelFont)) + 1);
    const double valueX = labelX + labelColumn + labelGap;
    const double valueWidth = textX + textWidth - valueX;
    for (const auto& [label, value] : rows) {
        page.breakIfBelow(16);
        page.draw(label, labelFont, black, labelX, labelColumn);
        const double top = page.y + 11 + 4;
        const double height = page.drawText(value, {Face::regular, 11}, black, valueX, valueWidth, top);
        page.y = top - height - 2;
    }
    page.y -= 12;
    page.rule();
    page.y -= 16;

    page.breakIfBelow(24);
    page.draw("File Details", {Face::bold, 14}, black, textX, textWidth);
    if (!fileResults.empty())
        page.y -= 8;
    const Font detail{Face::monospace, 9};
    std::size_t number = 0;
    for (const auto& result : fileResults) {
        page.breakIfBelow(70);
        const bool skip = !isPerformingAction(result.action);
        const char* status = result.success ? "OK" : skip ? "SKIPPED" : "FAILED";
        const Colour& colour = result.success ? green : skip ? orange : red;
        page.draw(std::to_string(++number) + ". [" + status + "] " + std::string(rawValue(result.action)),
                  {Face::bold, 9}, colour, textX, textWidth);
        page.y -= 2;
        page.draw("File: " + shown(result.path), detail, secondaryLabel, detailX, detailWidth);
        page.y -= 1;
        page.draw("Primary: " + shown(result.primaryPath), detail, secondaryLabel, detailX, detailWidth);
        if (result.error) {
            page.y -= 1;
            page.draw("Error: " + shown(*result.error), detail, red, detailX, detailWidth);
        }
        if (result.recoveryPath) {
            page.y -= 1;
            page.draw("Recovered to: " + shown(*result.recoveryPath), detail, blue, detailX, detailWidth);
        }
        page.y -= 6;
    }

    // Finishing the surface emits the page in hand, the last one.
    text.reset();
    context.reset();
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return std::nullopt;
    surface.reset();
    return std::move(*bytes);
}

}  // namespace geminor
