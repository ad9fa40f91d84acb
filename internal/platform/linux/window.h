// The support window on Qt 6 Widgets: the controller that realises the window model's decisions.
// Everything here lives on the GUI thread; other threads reach it only through platform/api/window.h.
// This header exists for the window's own tests.
#pragma once

#include <QCheckBox>
#include <utility>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "internal/platform/common/chat_model.h"
#include "internal/platform/common/window_model.h"

namespace agentwin::qtui {

// A single-line label cut with "…" to its width; always plain text.
class Label : public QLabel {
 public:
  Label(const std::string& text, const QFont& font, ui::Rgb color, Qt::Alignment align, QWidget* parent,
        bool elide = true);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  void setColor(ui::Rgb color);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void refit();
  QString full_;
  bool elide_;
};

// A rectangle with a background, rounded corners and an optional border.
class Panel : public QWidget {
 public:
  Panel(ui::Rgb background, double radius, std::optional<ui::Rgb> border, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ui::Rgb background_;
  double radius_;
  std::optional<ui::Rgb> border_;
};

// An image in a rounded (masked) square: fitted inside, or filling it and cropped.
class ImageView : public QWidget {
 public:
  enum Mode { kFit, kFill };
  ImageView(Mode mode, double radius, std::optional<ui::Rgb> background, std::optional<ui::Rgb> ring,
            QWidget* parent);
  void setImage(QImage image);
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Mode mode_;
  double radius_;
  std::optional<ui::Rgb> background_, ring_;
  QImage image_;
};

class Controller : public QObject {
 public:
  Controller();
  ~Controller() override;

  // ---- the steps the entry points run
  void buildUI();
  void layoutUI();
  void applyUpdateBtn();
  void applyFeedText();
  void updateTimerText();
  void applyState();
  void onFeedModeChanged(int segment);
  void onCopyCode();
  void onCheckUpdateClicked();
  void onToggleAccessClicked();
  void onPermissionClicked(int permission, bool allowed);
  // The switches show state.permissions.
  void applyPermissions();
  // The conversation shows `chat`; the answer's field is open while an operator is connected.
  void applyChat();
  void onSendChatClicked();
  // The consent's word-wrapped height at a content width, in the window's font.
  double consentHeight(double contentWidth) const;
  mutable std::pair<int, double> consentMeasured{-1, 0.0};  // width → the consent's height
  void onQuitClicked() { stopLoop(); }
  void stopLoop();
  void setLogo(QByteArray data);
  void setAvatar(QByteArray data);

  ui::State state;
  std::string rawFeedNormal, rawFeedDetail;  // the feeds as last received, before decoding
  std::vector<ui::ChatEntry> chat;
  QByteArray logoData, avatarData;
  QImage avatarImage;  // avatarData decoded once
  bool stopped = false;
  // Platform seams: the permission step, and the delayed reset of the copy confirmation.
  ui::PermissionOps permissions;
  std::function<void(int ms, std::function<void()>)> schedule;
  // Unix seconds now; the timer label's clock.
  std::function<int64_t()> now;

  // ---- views (created by buildUI; owned by the window)
  QMainWindow* window = nullptr;
  QWidget* rootView = nullptr;
  Panel* headerView = nullptr;
  ImageView* logoImageView = nullptr;
  Label* titleLabel = nullptr;
  Label* versionLabel = nullptr;
  ImageView* avatarImageView = nullptr;
  Label* statusLabel = nullptr;
  Label* statusSubLabel = nullptr;
  Label* timerLabel = nullptr;
  Label* timerSubLabel = nullptr;
  Panel* codeCard = nullptr;
  Label* codeLabel = nullptr;
  QPushButton* btnCopy = nullptr;
  Label* codeCaption = nullptr;
  Label* feedHeaderLabel = nullptr;
  QWidget* feedModeControl = nullptr;
  QPushButton* feedModeButtons[2] = {nullptr, nullptr};
  QPlainTextEdit* feedTextView = nullptr;
  QPushButton* updateButton = nullptr;
  QLabel* consentLabel = nullptr;
  Label* permissionsHeaderLabel = nullptr;
  QCheckBox* permissionSwitches[ui::kPermissionCount] = {};
  QTextEdit* chatView = nullptr;
  QLineEdit* chatInput = nullptr;
  QPushButton* chatSendButton = nullptr;
  Label* footerLabel = nullptr;
  QPushButton* closeButton = nullptr;  // the access button
  QTimer sessionTimer;

 private:
  void setupMenus();
  std::string shownFeedText_;  // what feedTextView holds, to compare pushes against
  bool feedApplied_ = false;
  std::optional<std::vector<ui::ChatEntry>> shownChat_;  // what chatView holds
};

// The process's controller, created on first use (GUI thread).
Controller& controller();
// For tests: drops the controller and its window, so the next use starts afresh.
void resetController();

// Applies a look to a button: colours, border, radius 8, font; the title is plain text.
void styleButton(QPushButton* b, const ui::ButtonLook& look);

}  // namespace agentwin::qtui
