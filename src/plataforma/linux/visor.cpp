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
#include "comum/posse.h"
#include "plataforma/janela.h"

VOQ_EMBUTIDO(icone_janela)

namespace voq::plataforma {

namespace {

constexpr const char* kCanal = "voq";  // the script message handler's name

// A GObject (or a subclass) holding one reference.
template <class T>
using Objeto = Posse<T, g_object_unref>;
// A string GLib allocated for the caller.
using TextoG = Posse<char, g_free>;

Objeto<GdkPixbuf> icone() {
    const Objeto<GdkPixbufLoader> l{gdk_pixbuf_loader_new()};
    const auto bytes = embutido::icone_janela();
    Objeto<GdkPixbuf> p;
    if (gdk_pixbuf_loader_write(l.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(l.get(), nullptr)) {
        // The loader's own pixbuf: one more reference, ours.
        if (GdkPixbuf* emprestado = gdk_pixbuf_loader_get_pixbuf(l.get()))
            p.reset(static_cast<GdkPixbuf*>(g_object_ref(emprestado)));
    } else {
        gdk_pixbuf_loader_close(l.get(), nullptr);
    }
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

// A top-level window: GTK keeps it until it is destroyed, by its owner or by the user.
using JanelaGtk = Posse<GtkWidget, gtk_widget_destroy>;

class VisorGtk final : public Visor {
  public:
    VisorGtk(JanelaGtk janela, WebKitWebView* vista, WebKitUserContentManager* ucm)
        : janela_(std::move(janela)), vista_(vista), ucm_(ucm) {
        g_signal_connect(janela_.get(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* v = static_cast<VisorGtk*>(self);
                             // Destroyed already (closed by the user): nothing left to release.
                             (void)v->janela_.release();
                             if (v->rodando_) gtk_main_quit();
                         }),
                         this);
        g_signal_connect(ucm_, "script-message-received::voq",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
                             JSCValue* v = webkit_javascript_result_get_js_value(r);
                             if (!jsc_value_is_string(v)) return;
                             const TextoG nome{jsc_value_to_string(v)};
                             auto* visor = static_cast<VisorGtk*>(self);
                             auto it = visor->ligados_.find(nome.get());
                             if (it != visor->ligados_.end()) it->second();
                         }),
                         this);
    }

    ~VisorGtk() override {
        janela_.reset();
        // Pending GTK work of the window (the view's own idle sources among it) finishes here.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
    }

    void* nativa() override { return janela_.get(); }

    void fixarTamanho(int largura, int altura) override {
        if (!janela_) return;
        const int f = escala();
        gtk_widget_set_size_request(GTK_WIDGET(vista_), largura / f, altura / f);
        gtk_window_set_default_size(GTK_WINDOW(janela_.get()), largura / f, altura / f);
        gtk_window_resize(GTK_WINDOW(janela_.get()), largura / f, altura / f);
        gtk_window_set_resizable(GTK_WINDOW(janela_.get()), FALSE);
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
        const Posse<WebKitUserScript, webkit_user_script_unref> s{
            webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)};
        webkit_user_content_manager_add_script(ucm_, s.get());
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
        if (!gtk_widget_get_visible(janela_.get())) {
            gtk_widget_show_all(janela_.get());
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

    int escala() const { return janela_ ? std::max(1, gtk_widget_get_scale_factor(janela_.get())) : 1; }

  private:
    static std::string literal(const std::string& s) {
        std::string r = "\"";
        for (char c : s)
            if (g_ascii_isalnum(c) || c == '_') r += c;
        return r + "\"";
    }

    JanelaGtk janela_;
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

    JanelaGtk janela{gtk_window_new(GTK_WINDOW_TOPLEVEL)};
    gtk_window_set_title(GTK_WINDOW(janela.get()), titulo.c_str());
    gtk_window_set_default_size(GTK_WINDOW(janela.get()), largura / f, altura / f);
    gtk_window_set_position(GTK_WINDOW(janela.get()), GTK_WIN_POS_CENTER);
    if (const Objeto<GdkPixbuf> p = icone()) gtk_window_set_icon(GTK_WINDOW(janela.get()), p.get());

    const std::string pasta = pastaDados();
    // The view holds references of its own to the context and the content manager.
    Objeto<WebKitWebContext> contexto;
    {
        const Objeto<WebKitWebsiteDataManager> dados{webkit_website_data_manager_new(
            "base-data-directory", pasta.c_str(), "base-cache-directory", pasta.c_str(), nullptr)};
        contexto.reset(webkit_web_context_new_with_website_data_manager(dados.get()));
    }
    webkit_web_context_set_cache_model(contexto.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const Objeto<WebKitUserContentManager> ucm{webkit_user_content_manager_new()};
    GtkWidget* vista = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto.get(),
                                               "user-content-manager", ucm.get(), nullptr));
    if (!vista) return nullptr;
    WebKitSettings* ajustes = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(vista));
    webkit_settings_set_enable_developer_extras(ajustes, FALSE);
    // The page's own dark background shows until the first paint.
    GdkRGBA fundo{11 / 255.0, 15 / 255.0, 31 / 255.0, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(vista), &fundo);
    gtk_container_add(GTK_CONTAINER(janela.get()), vista);
    GtkWidget* w = janela.get();
    auto v = std::make_unique<VisorGtk>(std::move(janela), WEBKIT_WEB_VIEW(vista), ucm.get());
    gtk_widget_realize(w);
    return v;
}

}  // namespace voq::plataforma
