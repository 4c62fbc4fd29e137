/*
 * Builds whole HTML pages as strings for the times when the administrator gets a notice or a
 * single form: nothing to administer, first password, password to be set at the machine, a
 * problem, a confirmation. Each render function puts its own markup together in a body string and
 * hands it to page_shell, which wraps it in the document head, the inline stylesheet and the page
 * header. Nothing is kept between calls, so a page depends on its arguments and the constants
 * here. Text passed in as a message, path or field goes through escape_html where it joins the
 * markup, because page_shell adds the body unchanged.
 */
#include "infra/admin/pages.hpp"

#include "infra/admin/admin_page.hpp"
#include "infra/text.hpp"

namespace velmarin::infra::admin {

namespace {

// The css delimiter lets quotes and brackets stand unescaped in the text. It is pasted as is into
// a style element, so it must not contain a closing style tag. The dark block redefines the colour
// variables and the shadow, while --radius carries over from the first block. It has to stay after
// the light :root, since a media query adds no specificity and the later rule wins. A plain button
// takes the warning colour; the class go turns it to the accent colour.
constexpr std::string_view kStylesheet = R"css(
:root{--bg:#f6f7f7;--card:#fff;--soft:#eef2f1;--ink:#1c2423;--meta:#5d6b69;--line:#dde3e2;
--accent:#0e7c74;--accent-soft:#dcefed;--warn:#b3261e;--warn-soft:#fbe4e2;
--shadow:0 1px 2px rgba(0,0,0,.06),0 2px 8px rgba(0,0,0,.04);--radius:12px}
@media (prefers-color-scheme:dark){:root{--bg:#121615;--card:#1b2120;--soft:#232b29;
--ink:#e6ecea;--meta:#9aa8a5;--line:#2e3836;--accent:#4bbdb0;--accent-soft:#1d3532;
--warn:#f2857c;--warn-soft:#3a2220;--shadow:none}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);
font:14px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
header,main,footer{max-width:1080px;margin:0 auto;padding:16px 24px}
footer{border-top:1px solid var(--line);margin-top:24px}
.bar{display:flex;align-items:center;gap:12px}
.brand{font-size:18px;margin:0;display:flex;align-items:center;gap:8px}
.mark{display:inline-block;width:14px;height:14px;border-radius:4px;background:var(--accent)}
.chip{margin-left:auto;max-width:40%;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;
color:var(--meta);background:var(--soft);border-radius:999px;padding:2px 10px;font-size:12px}
h2{font-size:12px;text-transform:uppercase;letter-spacing:.06em;color:var(--meta);margin:0 0 8px}
h2.title{font-size:20px;text-transform:none;letter-spacing:0;color:var(--ink);margin:8px 0 16px}
.count{display:inline-block;min-width:20px;padding:0 6px;border-radius:999px;
background:var(--soft);color:var(--meta);text-align:center}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(220px,1fr));gap:16px;margin:16px 0}
.card,.panel{background:var(--card);border-radius:var(--radius);box-shadow:var(--shadow);
border:1px solid var(--line);padding:16px}
.panel{margin:16px 0}
.empty{text-align:center;padding:40px 16px}
.lead{font-size:16px}
.meta{color:var(--meta)}
.figure{font-size:24px;margin:4px 0}
.big{font-size:32px;margin:4px 0}
.of{color:var(--meta)}
.cmd,.code,.id{font-family:ui-monospace,"SFMono-Regular",Menlo,Consolas,monospace}
.cmd{background:var(--soft);padding:8px 12px;border-radius:8px;overflow-x:auto}
.code{font-size:20px;letter-spacing:.08em}
.unknown{color:var(--meta);font-style:italic}
.about{color:var(--meta);font-size:13px}
.badge{display:inline-block;padding:0 8px;border-radius:999px;font-size:12px}
.badge.active{background:var(--accent-soft);color:var(--accent)}
.badge.revoked{background:var(--warn-soft);color:var(--warn)}
tr.revoked{opacity:.55}
.scroll{overflow-x:auto}
table{min-width:680px;width:100%;border-collapse:collapse}
th,td{text-align:left;padding:6px 8px;border-bottom:1px solid var(--line)}
td.act{text-align:right}
.meter{height:6px;background:var(--soft);border-radius:3px;overflow:hidden}
.meter>span{display:block;height:100%;background:var(--accent)}
button{font:inherit;color:var(--warn);background:transparent;border:1px solid var(--warn);
border-radius:8px;padding:4px 12px;cursor:pointer}
button:hover{background:var(--warn);color:var(--card)}
button.go{color:var(--accent);border-color:var(--accent)}
button.go:hover{background:var(--accent);color:var(--card)}
button.copy{color:var(--meta);border-color:var(--line);margin-left:8px}
button.copy.done{color:var(--accent);border-color:var(--accent)}
input[type=text],input[type=password]{font:inherit;color:var(--ink);background:var(--card);
border:1px solid var(--line);border-radius:8px;padding:6px 10px;width:100%}
form.setting,form.ruling{display:flex;flex-wrap:wrap;gap:12px;align-items:center}
form.stack{display:flex;flex-direction:column;gap:10px;max-width:420px}
label{display:flex;flex-direction:column;gap:4px}
label:has(>input[type=radio]),label:has(>input[type=checkbox]){flex-direction:row;
align-items:center;gap:6px}
.right,td.right,th.right{text-align:right}
td.right form,td.act form{display:inline-block;margin-left:6px}
h3.sub{font-size:13px;margin:16px 0 4px}
.behind{color:var(--warn)}
.newer{color:var(--accent)}
a.button{display:inline-block;color:var(--accent);border:1px solid var(--accent);border-radius:8px;
padding:4px 12px;text-decoration:none}
a.button:hover{background:var(--accent);color:var(--card)}
.problem{background:var(--card);border-radius:var(--radius);border:1px solid var(--line);
border-left:4px solid var(--warn);padding:12px 16px;margin:12px 0}
.problem strong{color:var(--warn)}
.back{margin-top:16px}
@media (max-width:640px){header,main,footer{padding:12px}}
@media (prefers-reduced-motion:reduce){*{transition:none!important}}
)css";

// A plain link rather than a button, so following it submits nothing. On the confirmation page
// that makes it the way to decline.
std::string back_paragraph() {
    return "<p class=\"back\"><a href=\"/admin\">Back to the admin page</a></p>";
}

// Takes plain text, not markup: tags in the message would show up as characters. Callers therefore
// pass the raw message and must not escape it first.
std::string problem_box(std::string_view message) {
    return "<div class=\"problem\"><p>" + escape_html(message) + "</p></div>";
}

}  // namespace

// The view points at a constant that lives as long as the program, so callers may keep it without
// copying.
std::string_view stylesheet() {
    return kStylesheet;
}

// The title is plain text and is escaped here, while the body must be finished markup with its own
// tags closed, because it lands inside main and section. The title becomes the visible heading;
// the browser tab reads Velmarin on every page built here. An empty body still gives a complete
// page with its heading.
std::string page_shell(std::string_view title, std::string_view body) {
    std::string page = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    page +=
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Velmarin</title><style>";
    // The styles go inline, so the page needs no second request to look right. They come after the
    // charset declaration, which browsers look for in the first 1024 bytes of a document.
    page += kStylesheet;
    page += "</style></head><body>";
    page += page_header("");
    page += "<main><section><h2 class=\"title\">" + escape_html(title) + "</h2>";
    page += body;
    page += "</section></main></body></html>\n";
    return page;
}

std::string render_nothing_to_administer() {
    return page_shell(
        "Nothing to administer",
        "<div class=\"card empty\"><p class=\"lead\">This server runs for a single workstation."
        "</p><p class=\"meta\">It has no enrolled devices, so there is nothing to show on this "
        "page.</p></div>");
}

// The problem pointer is null when there is nothing to report; otherwise its text appears above
// the form. The inputs are written without values, so after a problem the code and both passwords
// have to be typed again.
std::string render_first_run_page(std::string_view deployment, std::string_view code_file,
                                  const std::string* problem) {
    // Despite its name, this holds whatever kPasswordMinimum is. Both minlength attributes and the
    // sentence under the button use it, so changing the constant changes all three together.
    const std::string twelve = std::to_string(kPasswordMinimum);
    std::string body;
    // Only null leaves the box out. A pointer to an empty string would still draw an empty box.
    if (problem) {
        body += problem_box(*problem);
    }
    body +=
        "<p class=\"lead\">Nobody administers this server yet. Choose the password that will "
        "open this page, and it is set.</p>";
    // The post carries three fields, code, password and confirm, and whatever answers /admin/setup
    // has to read them by these names. Here confirm is the password typed a second time, unlike
    // the fixed yes that render_confirm_page sends under the same name.
    body += "<form method=\"post\" action=\"/admin/setup\" class=\"stack\">";
    body +=
        "<label>Setup code<input type=\"text\" name=\"code\" autocomplete=\"off\" "
        "spellcheck=\"false\" required autofocus></label>";
    body += "<p class=\"meta\">Only someone at the server can read it, in the file <code>" +
            escape_html(code_file) + "</code>.</p>";
    body +=
        "<label>Password<input type=\"password\" name=\"password\" "
        "autocomplete=\"new-password\" minlength=\"" +
        twelve + "\" required></label>";
    // The browser checks the length and presence of each input by itself, but does not compare the
    // two. Nothing in this function does either, so a mismatch can only be found after the post.
    body +=
        "<label>Password again<input type=\"password\" name=\"confirm\" "
        "autocomplete=\"new-password\" minlength=\"" +
        twelve + "\" required></label>";
    body += "<button type=\"submit\">Set it</button>";
    body += "<p class=\"meta\">At least " + twelve +
            " characters. It is kept hashed, nothing will print it, and your browser will ask you "
            "for it on the next page.</p></form>";
    body +=
        "<p class=\"meta\">Until this is done, no workstation can enrol and there is nothing on "
        "this server to read: no machines, no history.</p>";
    body +=
        "<p class=\"meta\">If you expected this and got a password prompt instead, somebody else "
        "reached this form before you. On a server this new that costs nothing to put right — "
        "install it again.</p>";
    body +=
        "<p class=\"meta\">This is deployment <code>" + escape_html(deployment) + "</code>.</p>";
    return page_shell("Set this server's administrator password", body);
}

// Offers no form on purpose, as the text explains: the reader gets a command to run on the server,
// with the data directory already filled in.
std::string render_password_at_machine_page(std::string_view data_dir) {
    std::string body =
        "<div class=\"problem\"><p>This server has workstations enrolled and no administrator "
        "password. It will not let anyone set one from a browser: whoever did would be able to "
        "read the practice's enrolment code and turn its machines off.</p></div>";
    body +=
        "<p class=\"lead\">Dictation is not affected. The workstations already enrolled keep "
        "working, and no new one can join until this is settled.</p>";
    body += "<p class=\"meta\">Set the password on the server itself:</p>";
    // The path is escaped so that a character such as an ampersand shows as typed, and pre keeps
    // its spacing, so what is copied from the page matches the argument.
    body += "<pre class=\"cmd\">velmarin-server --data-dir " + escape_html(data_dir) +
            " --set-admin-password</pre>";
    return page_shell("This server needs its password set at the machine", body);
}

std::string render_problem_page(std::string_view message) {
    return page_shell("This server could not answer", problem_box(message) + back_paragraph());
}

// Asks again before a change is carried out, by sending the same fields back with a confirmation
// added. The message varies, but the title and the warning about speed are fixed, so the page only
// suits a change that moves dictation onto the processor.
std::string render_confirm_page(std::string_view confirm_path,
                                const std::vector<std::pair<std::string, std::string>>& fields,
                                std::string_view message) {
    std::string body = problem_box(message);
    body +=
        "<p>Every take would still come back, about eight times slower, and the live preview "
        "would mostly stop arriving in time to be useful.</p>";
    body += "<form method=\"post\" action=\"" + std::string(confirm_path) + "\">";
    // Each pair becomes one hidden input in the order given; a pair of card and 0 gives an input
    // named card with value 0. Both halves are escaped because a double quote would otherwise end
    // the attribute early. With no pairs, the form posts the confirmation alone.
    for (const auto& [name, value] : fields) {
        body += "<input type=\"hidden\" name=\"" + escape_html(name) + "\" value=\"" +
                escape_html(value) + "\">";
    }
    // This field tells the confirmed post apart from the first one. The pairs passed in should not
    // use the name confirm themselves, or the post would carry it twice.
    body += "<input type=\"hidden\" name=\"confirm\" value=\"yes\">";
    body += "<button type=\"submit\" class=\"go\">Do it anyway</button></form>";
    body += back_paragraph();
    return page_shell("This would move dictation onto the processor", body);
}

}  // namespace velmarin::infra::admin
