/*
 * Builds the help tab: a read-only text browser showing a fixed HTML guide, wrapped in a resizable
 * scroll area. The guide text and its colours are hard-coded here rather than taken from the
 * translation table or the theme. The page is passed to mark_fixed_text before it is returned as a
 * settings tab page.
 */
#include "window/help_page.h"

#include <QScrollArea>
#include <QTextBrowser>

#include "outside/lang.h"

namespace velm {

namespace {

// A raw string, so the style block and markup need no escaping. Its style rules shape only the
// document, while the widget sheets below colour the browser and the scroll area.
const char* const kHelpHtml = R"HTML(<style>
body { background:#08081a; color:#c8c8f0; margin:10px 14px; line-height:1.75; }
h2 { color:#9999ff; border-bottom:1px solid #333366; padding-bottom:4px; margin-top:18px; font-size:14px; }
h3 { color:#7799ee; margin-top:14px; margin-bottom:4px; font-size:12px; }
ol { padding-left:20px; margin:4px 0; }
li { margin-bottom:6px; }
.tip { background:#12122a; border-left:3px solid #5555cc; padding:6px 10px; margin:8px 0; border-radius:0 4px 4px 0; color:#aaaaee; font-size:11px; }
b { color:#e0e0ff; }
code { background:#14142e; color:#88aaff; padding:1px 4px; border-radius:3px; font-size:11px; }
.step-num { color:#6688ff; font-weight:bold; }
</style>
<h2>&#9654; DFM 模型换脸（共 4 步）</h2>
<div class="tip">适用场景：使用训练好的 DFM 模型实时换脸，画质自然细腻，对显卡无特殊要求，CPU 即可运行。</div>
<h3><span class="step-num">第一步</span>：选择并加载 .dfm 模型</h3>
<ol>
<li>把模型文件（<b>.dfm</b>）放进路径中不含中文或特殊字符的文件夹。</li>
<li>在左侧标签<b>「换脸」</b>的<b>「DFM 模型」</b>区域选择推理设备（CPU 或 CUDA 显卡）。</li>
<li>点击<b>「加载模型」</b>，在文件对话框中选择 <code>.dfm</code> 文件。</li>
<li>状态栏显示<b>「模型已就绪」</b>即加载完成（通常需要 3～15 秒）。</li>
</ol>
<h3><span class="step-num">第二步</span>：在来源里选择摄像头并启动</h3>
<ol>
<li>打开标签<b>「来源」</b>。</li>
<li>来源类型切换为<b>摄像头</b>，选择摄像头编号（0 为默认摄像头）。</li>
<li>勾选<b>「翻转」</b>可镜像画面，面对屏幕直播时更自然。</li>
<li>点击窗口顶部的开始按钮，右侧预览即显示实时换脸效果。</li>
</ol>
<h3><span class="step-num">第三步</span>：调整检测 / 对齐 / 融合参数（可选）</h3>
<ol>
<li><b>「检测」</b>：人脸检测置信度阈值，人脸较小或光线较暗时可适当调低。</li>
<li><b>「标记」</b>：关键点检测精度，106 点更精确，68 点更快。</li>
<li><b>「对齐」</b>：覆盖范围（C）与 X/Y 偏移，让换脸区域更贴合画面中的脸部轮廓。</li>
<li><b>「融合」</b>：融合强度与颜色匹配强度，使边缘更平滑、肤色差异更小。</li>
<li>所有调整<b>「实时生效」</b>，无需重新加载模型。</li>
</ol>
<h3><span class="step-num">第四步</span>：停止与调整</h3>
<ol>
<li>点击<b>「⏹ 停止」</b>停止处理，点击「▶ 开始」重新启动。</li>
<li>更换模型或摄像头时，请先停止，再重复第一步和第二步。</li>
<li>需要保存或录制时，在标签<b>「输出」</b>中设置输出路径并勾选录制开关。</li>
</ol>
<div class="tip">💡 小技巧：在「换脸」标签可勾选「变形（Morph）」优化人脸形状对齐效果；「颜色匹配」可自动修正来源脸与目标脸的肤色差异。</div>
)HTML";

}  // namespace

QWidget* _build_help_tab() {
  auto* browser = new QTextBrowser;
  browser->setReadOnly(true);
  // The widget background matches the document's body colour, so no differently coloured strip
  // shows around the body margins.
  browser->setStyleSheet(
      "background:#08081a;color:#c8c8f0;border:none;"
      "font-family:\"Microsoft YaHei\",\"Segoe UI\",sans-serif;font-size:12px;");
  // fromUtf8 is needed because the guide holds non-ASCII text and emoji in a plain char array.
  browser->setHtml(QString::fromUtf8(kHelpHtml));
  auto* area = new QScrollArea;
  area->setWidget(browser);
  // Resizable, so the browser always fills the area and scrolls the long guide with its own scroll
  // bar.
  area->setWidgetResizable(true);
  // The area gets the same dark background and no border, so it blends with the browser inside it.
  area->setStyleSheet("background:#08081a;border:none;");
  mark_fixed_text(area);
  return area;
}

}  // namespace velm
