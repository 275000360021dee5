// Negotiation: the offer applied, the answer made, fixed up and applied (each a webrtcbin
// promise), and the peer's trickled candidates.

#include <algorithm>

#include "webrtc/interno.h"

namespace voq::webrtc {

namespace {

// Emits a webrtcbin action that replies through a promise and waits for it, or for the teardown
// to give it up.
Erro pedir(ConexaoPar::Impl& s, GstElement* webrtc, const char* acao, gpointer argumento,
           const std::string& oque, PromessaGst* guardada = nullptr) {
    PromessaGst p;  // made only when it is going to be answered or interrupted
    {
        std::lock_guard lk(s.mu);
        if (s.fechando) return Erro("conexão fechada");
        p.reset(gst_promise_new());
        s.promessas.push_back(p.get());
    }
    g_signal_emit_by_name(webrtc, acao, argumento, p.get());
    Erro e = esperar(p.get(), oque);
    {
        std::lock_guard lk(s.mu);
        std::erase(s.promessas, p.get());
    }
    if (guardada) *guardada = std::move(p);
    return e;
}

}  // namespace

Resultado<std::string> ConexaoPar::responder(std::string_view oferta,
                                             std::function<void(const std::string&)> anunciar) {
    Impl& s = *impl_;
    std::vector<std::shared_ptr<Trilha::Impl>> ts;
    // Our own references: the teardown may let go of the connection's at any moment.
    ObjetoGst<GstElement> pipeline, webrtc;
    {
        std::lock_guard lk(s.mu);
        if (s.fechando) return Erro("conexão fechada");
        if (s.respondido) return Erro("a conexão já respondeu a uma oferta");
        s.respondido = true;
        ts = s.trilhas;
        pipeline.reset(GST_ELEMENT(gst_object_ref(s.pipeline.get())));
        webrtc.reset(GST_ELEMENT(gst_object_ref(s.webrtc.get())));
    }

    // The proof was checked over the offer as it came; webrtcbin gets it with one set of ICE
    // credentials per BUNDLE group, which is what bundling means anyway.
    const std::string texto = comCredenciaisDoGrupo(oferta);
    SdpGst sdp;
    const bool legivel = gst_sdp_message_new_from_text(texto.c_str(), saida(sdp)) == GST_SDP_OK;
    if (!legivel || gst_sdp_message_medias_len(sdp.get()) == 0) return Erro("oferta ilegível");
    const auto secoes = analisarSdp(texto);
    {
        std::lock_guard lk(s.mu);
        for (const auto& sec : secoes)
            s.midsRemotos.push_back(sec.mid);
    }
    for (const auto& t : ts)
        if (Erro e = s.ligarTrilha(t, secoes, pipeline.get(), webrtc.get())) return e;

    // 1. The offer as the remote description, which takes the SDP message over.
    {
        DescricaoGst remota{gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp.release())};
        if (Erro e =
                pedir(s, webrtc.get(), "set-remote-description", remota.get(), "a oferta não foi aceita"))
            return e;
    }

    // 2. The answer.
    std::string resposta;
    {
        PromessaGst p;
        Erro e = pedir(s, webrtc.get(), "create-answer", nullptr, "não consegui criar a resposta", &p);
        DescricaoGst feita;
        if (!e) {
            const GstStructure* st = gst_promise_get_reply(p.get());
            if (st)
                gst_structure_get(st, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                  static_cast<GstWebRTCSessionDescription**>(saida(feita)), nullptr);
            if (!feita) e = Erro("não consegui criar a resposta");
        }
        if (e) return e;
        TextoG bruta{gst_sdp_message_as_text(feita->sdp)};
        std::vector<NomeTrilha> nomes;
        for (const auto& t : ts)
            nomes.push_back({t->tipo == TipoTrilha::video ? "video" : "audio", t->fluxo, t->id});
        resposta = arrumarResposta(comTamanhoMaximo(bruta.get(), tamanhoMaximoMensagem), nomes);
    }

    // 3. The answer as the local description. Candidates start right away; their sdpMid comes
    //    from the answer's mids.
    SdpGst sdpResposta;
    if (gst_sdp_message_new_from_text(resposta.c_str(), saida(sdpResposta)) != GST_SDP_OK)
        return Erro("não consegui criar a resposta");
    {
        std::lock_guard lk(s.mu);
        for (const auto& sec : analisarSdp(resposta))
            s.midsLocais.push_back(sec.mid);
    }
    {
        // The description takes the SDP message over.
        DescricaoGst local{
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdpResposta.release())};
        if (Erro e =
                pedir(s, webrtc.get(), "set-local-description", local.get(), "a resposta não foi aceita"))
            return e;
    }

    vigiarSctp(impl_);

    // 4. Out goes the answer, then the candidates held back meanwhile.
    if (anunciar) anunciar(resposta);
    {
        std::lock_guard lk(s.mu);
        s.anunciado = true;
        for (auto& c : s.retidos) {
            if (s.parar) break;
            s.eventos.push_back([&s, c] { s.entregarCandidato(c); });
        }
        s.retidos.clear();
    }
    s.cv.notify_one();
    return resposta;
}

Erro ConexaoPar::adicionarCandidato(const CandidatoGelo& c) {
    Impl& s = *impl_;
    auto webrtc = s.usar(s.webrtc);
    if (!webrtc) return Erro("conexão fechada");
    std::string_view t = c.candidato;
    if (t.empty()) return Erro();
    if (t.starts_with("a=")) t.remove_prefix(2);
    if (!t.starts_with("candidate:")) return Erro("candidato inválido");
    guint mline = 0;
    {
        std::lock_guard lk(s.mu);
        const auto& mids = s.midsRemotos;
        if (c.sdpMLineIndex && *c.sdpMLineIndex >= 0) {
            mline = static_cast<guint>(*c.sdpMLineIndex);
        } else if (c.sdpMid) {
            auto i = std::find(mids.begin(), mids.end(), *c.sdpMid);
            if (i == mids.end() && !mids.empty()) return Erro("candidato de uma seção que não existe");
            if (i != mids.end()) mline = static_cast<guint>(i - mids.begin());
        }
        if (!mids.empty() && mline >= mids.size()) return Erro("candidato de uma seção que não existe");
    }
    const std::string texto(t);
    g_signal_emit_by_name(webrtc.get(), "add-ice-candidate", mline, texto.c_str());
    return Erro();
}

}  // namespace voq::webrtc
