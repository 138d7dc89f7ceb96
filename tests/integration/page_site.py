"""A small site of its own for the tests of the page router and of the login: the shared
templates as short named fragments and a few pages that show the common page model."""
import os

SHARED = ["templates/navbar.html", "templates/footer.html", "templates/head_links.html",
          "backend_setting/templates/backend_head.html",
          "backend_setting/templates/backend_header.html",
          "backend_setting/templates/backend_menu.html",
          "backend_setting/templates/backend_footer.html",
          "backend_setting/templates/backend_js.html",
          "backend_setting/templates/datatable_code.html"]

MODEL = ("current={{.CurrentPage}} user=[{{.User.UserID}}|{{.User.UserName}}|{{.User.FullName}}] "
         "year={{.CurrentYear}} date={{.CurrentDate}} keys={{len .}}")

PAGES = {
    "index.html": "<!DOCTYPE html><html><head>{{template \"head_links.html\" .}}</head><body>"
                  "{{template \"navbar.html\" .}}<main>page=index " + MODEL + "</main>"
                  "{{template \"footer.html\" .}}</body></html>\n",
    "about_us.html": "<!DOCTYPE html><p>page=about_us " + MODEL + "</p>\n",
    "news.2024/list.html": "<!DOCTYPE html><p>page=news-list {{.CurrentPage}}</p>\n",
    "halfway.html": "<!DOCTYPE html><p>first half</p>{{add 1 .CurrentPage}}<p>second half</p>\n",
    "index.HTML": "raw upper-case {{.CurrentPage}}\n",
    "data.json": "{\"raw\": \"{{.CurrentPage}}\"}\n",
    "backend_setting/index.html": "<!DOCTYPE html><p>page=login " + MODEL + "</p>\n",
    "backend_setting/main.html": "<!DOCTYPE html><p>page=main " + MODEL + "</p>"
                                 "{{template \"backend_menu.html\" .}}\n",
    "backend_setting/css/style.css": "body { color: #010203; }\n",
    "backend_setting/js/app.js": "console.log('app');\n",
    "backend_setting/images/logo.png": "\x89PNG open logo",
    "backend_setting/logo.png": "\x89PNG guarded logo",
    "backend_setting/fonts/a.woff": "wOFF guarded font",
    "backend_setting/secret.txt": "guarded text",
}


def make_site(directory):
    """Writes the test site: the nine shared files as small named fragments, then PAGES."""
    for rel in SHARED:
        name = os.path.basename(rel)
        write(directory, rel, "[" + name[:-5] + "]")
    for rel, text in PAGES.items():
        write(directory, rel, text)
    return directory


def write(directory, rel, text):
    path = os.path.join(directory, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
