#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QUrl>

#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QScrollArea;
class QVariantAnimation;

namespace geminor::app {

class UrlOpener;

// The About sheet: icon, name, version and build, copyright, the home page
// and, on request, the libraries the application links with their licences.
// A new one for each presentation, so it opens with the block hidden.
class AboutView : public QDialog {
    Q_OBJECT
public:
    struct Services {
        std::shared_ptr<UrlOpener> urls;
        QIcon icon;  // none: nothing stands in its place
        // The user default "homePageURL" over the built-in address when empty.
        QString homePage;
        // The licence texts installed beside the application when empty.
        QString licenceFile;
    };

    // The sheet's size, and its height with the acknowledgments shown; it is
    // taller when its parts need more than kHeight in the platform's fonts,
    // and the acknowledgments then add the same 160.
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 320;
    static constexpr int kHeightWithAcknowledgments = 480;

    explicit AboutView(Services services, QWidget* parent = nullptr);

    // "Unknown" when empty.
    static QString versionString();
    static QString buildString();
    static QString versionLine(const std::string& version, const std::string& build);

    // The home page from the user defaults, else the built-in one.
    static QString homePageAddress();
    // An http(s) address with a host, else empty: nothing else is ever opened.
    static QUrl openableWebAddress(const QString& address);

    bool showsAcknowledgments() const { return showAcknowledgments_; }
    // Its height with the acknowledgments hidden: kHeight, or more when its
    // parts need it.
    int closedHeight() const { return closedHeight_; }
    void toggleAcknowledgments();
    QPushButton* closeButton() const { return close_; }
    QPushButton* homePageButton() const { return homePage_; }
    QPushButton* acknowledgmentsButton() const { return toggle_; }
    QPushButton* licenceButton() const { return licence_; }
    QWidget* acknowledgmentsBlock() const { return block_; }

private:
    void openHomePage();
    void openLicence();
    void animateHeight(int to);

    Services services_;
    bool showAcknowledgments_ = false;
    int closedHeight_ = kHeight;
    QPushButton* homePage_ = nullptr;
    QPushButton* toggle_ = nullptr;
    QPushButton* licence_ = nullptr;
    QPushButton* close_ = nullptr;
    QWidget* block_ = nullptr;
    QVariantAnimation* animation_ = nullptr;
};

}  // namespace geminor::app
