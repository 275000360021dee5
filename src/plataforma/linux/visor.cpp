// The page host on Linux: a GTK window with a WebKitGTK 4.1 view.
//
// GTK runs on the thread that created the window; work from other threads reaches it through
// g_idle_add, which is safe to call from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <string>

#include "comum/embutido.h"
#include "plataforma/janela.h"

VOQ_EMBUTIDO(icone_janela)

namespace voq::plataforma {

namespace {

constexpr const char* kCanal = "voq";  // the script message handler's name

GdkPixbuf* icone() {
    GdkPixbufLoader* l = gdk_pixbuf_loader_new();
    const auto bytes = embutido::icone_janela();
    GdkPixbuf* p = nullptr;
    if (gdk_pixbuf_loader_write(l, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(l, nullptr)) {
        p = gdk_pixbuf_loader_get_pixbuf(l);
        if (p) g_object_ref(p);
    } else {
        gdk_pixbuf_loader_close(l, nullptr);
    }
    g_object_unref(l);
    return p;
}

// The per-user cache folder joined with "VOQ Pelumo", as the page's data folder.
std::string pastaDados() {
    return std::string(g_get_user_cache_dir()) + "/VOQ Pelumo";
}

gboolean rodarUmaVez(gpointer dado) {
    auto* f = static_cast<std::function<void()>*>(dado);
    (*f)();
    return G_SOURCE_REMOVE;
}

void apagar(gpointer dado) {
    delete static_cast<std::function<void()>*>(dado);
}

class VisorGtk final : public Visor {
  public:
    VisorGtk(GtkWidget* janela, WebKitWebView* vista, WebKitUserContentManager* ucm)
        : janela_(janela), vista_(vista), ucm_(ucm) {
        g_signal_connect(janela_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* v = static_cast<VisorGtk*>(self);
                             v->janela_ = nullptr;
                             if (v->rodando_) gtk_main_quit();
                         }),
                         this);
        g_signal_connect(ucm_, "script-message-received::voq",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                             JSCValue* v = webkit_javascript_result_get_js_value(r);
                             if (!jsc_value_is_string(v)) return;
                             char* nome = jsc_value_to_string(v);
                             auto* visor = static_cast<VisorGtk*>(self);
                             auto it = visor->ligados_.find(nome);
                             g_free(nome);
                             if (it != visor->ligados_.end()) it->second();
                         }),
                         this);
    }

    ~VisorGtk() override {
        if (janela_) gtk_widget_destroy(janela_);
        // Pending GTK work of the window (the view's own idle sources among it) finishes here.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
    }

    void* nativa() override { return janela_; }

    void fixarTamanho(int largura, int altura) override {
        if (!janela_) return;
        const int f = escala();
        gtk_widget_set_size_request(GTK_WIDGET(vista_), largura / f, altura / f);
        gtk_window_set_default_size(GTK_WINDOW(janela_), largura / f, altura / f);
        gtk_window_resize(GTK_WINDOW(janela_), largura / f, altura / f);
        gtk_window_set_resizable(GTK_WINDOW(janela_), FALSE);
    }

    void carregarTexto(const std::string& html) override {
        webkit_web_view_load_html(vista_, html.c_str(), nullptr);
    }

    void navegar(const std::string& url) override { webkit_web_view_load_uri(vista_, url.c_str()); }

    void ligar(const std::string& nome, std::function<void()> f) override {
        if (ligados_.empty()) webkit_user_content_manager_register_script_message_handler(ucm_, kCanal);
        ligados_[nome] = std::move(f);
        // The name goes into the script as a JSON-safe identifier the caller chose (letters only).
        const std::string js = "window[" + literal(nome) +
                               "] = function () { window.webkit.messageHandlers." + kCanal + ".postMessage(" +
                               literal(nome) + "); };";
        WebKitUserScript* s =
            webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm_, s);
        webkit_user_script_unref(s);
    }

    void avaliar(const std::string& script) override {
        webkit_web_view_evaluate_javascript(vista_, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void noFio(std::function<void()> f) override {
        g_idle_add_full(G_PRIORITY_DEFAULT, rodarUmaVez, new std::function<void()>(std::move(f)), apagar);
    }

    void rodar() override {
        if (!janela_) return;
        // Mapped only now, once size, page and (for the banner) hints are set, so the window
        // manager sees it once, as it is meant to be.
        if (!gtk_widget_get_visible(janela_)) {
            gtk_widget_show_all(janela_);
            // Keyboard focus follows the window into the page.
            gtk_widget_grab_focus(GTK_WIDGET(vista_));
        }
        rodando_ = true;
        gtk_main();
        rodando_ = false;
    }

    void terminar() override {
        noFio([this] {
            if (rodando_) gtk_main_quit();
        });
    }

    int escala() const { return janela_ ? std::max(1, gtk_widget_get_scale_factor(janela_)) : 1; }

  private:
    static std::string literal(const std::string& s) {
        std::string r = "\"";
        for (char c : s)
            if (g_ascii_isalnum(c) || c == '_') r += c;
        return r + "\"";
    }

    GtkWidget* janela_;
    WebKitWebView* vista_;
    WebKitUserContentManager* ucm_;
    std::map<std::string, std::function<void()>> ligados_;
    bool rodando_ = false;
};

}  // namespace

int escalaDoVisor(Visor& v) {
    return static_cast<VisorGtk&>(v).escala();
}

bool iniciarGtk() {
    static const bool ok = gtk_init_check(nullptr, nullptr);
    return ok;
}

std::unique_ptr<Visor> novaJanela(const std::string& titulo, int largura, int altura) {
    if (!iniciarGtk()) return nullptr;
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
    const int f = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;

    GtkWidget* janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(janela), titulo.c_str());
    gtk_window_set_default_size(GTK_WINDOW(janela), largura / f, altura / f);
    gtk_window_set_position(GTK_WINDOW(janela), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* p = icone()) {
        gtk_window_set_icon(GTK_WINDOW(janela), p);
        g_object_unref(p);
    }

    const std::string pasta = pastaDados();
    WebKitWebsiteDataManager* dados = webkit_website_data_manager_new(
        "base-data-directory", pasta.c_str(), "base-cache-directory", pasta.c_str(), nullptr);
    WebKitWebContext* contexto = webkit_web_context_new_with_website_data_manager(dados);
    g_object_unref(dados);
    webkit_web_context_set_cache_model(contexto, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    GtkWidget* vista = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto, "user-content-manager", ucm, nullptr));
    g_object_unref(contexto);
    if (!vista) {
        g_object_unref(ucm);
        gtk_widget_destroy(janela);
        return nullptr;
    }
    WebKitSettings* ajustes = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(vista));
    webkit_settings_set_enable_developer_extras(ajustes, FALSE);
    // The page's own dark background shows until the first paint.
    GdkRGBA fundo{11 / 255.0, 15 / 255.0, 31 / 255.0, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(vista), &fundo);
    gtk_container_add(GTK_CONTAINER(janela), vista);
    auto v = std::make_unique<VisorGtk>(janela, WEBKIT_WEB_VIEW(vista), ucm);
    g_object_unref(ucm);  // the view holds its own reference
    gtk_widget_realize(janela);
    return v;
}

}  // namespace voq::plataforma
