// Grammar of the vCard 2.1 subset that brevimo reads.
//
// The start rule has no end-of-input test: a parse ends after the last
// complete card that is directly followed by another BEGIN line.  Parser
// rules are listed in their rule-index order, token rules in their type
// order; the token numbers are part of the parser's messages.
grammar QLang;

// The generated parser does not hand out its serialized grammar (the lexer
// does); this makes it do so too.
@parser::members {
  const std::vector<uint16_t> getSerializedATN() const override { return _serializedATN; }
}

prog
    : CRLF* vcard*                                          # vcf_prog
    ;

vcard
    : begin version items end                               # vcf_card
    ;

version
    : VERSION ':' '2.1' CRLF                                # vcf_version
    ;

begin
    : BEGIN ':' VCARD CRLF                                  # vcf_begin
    ;

end
    : END ':' VCARD CRLF                                    # vcf_end
    ;

items
    : item*
    ;

item
    : item_rec CRLF
    | CRLF
    ;

item_rec
    : name
    | form_name
    | telefon
    | mail
    | categorie
    | org
    | title
    ;

name
    : PROP_N (';' prop_param)* ':' name_rhs                 # vcf_name
    ;

prop_param
    : ENCODING '=' pencodingval                             # val_enc
    | CHARSET '=' charsetval                                # val_char
    ;

name_rhs
    : n_family? ';' n_given? ';' n_add? ';' n_prefix? ';' n_suffix?
    ;

n_family
    : value
    ;

n_given
    : value
    ;

n_add
    : value
    ;

n_prefix
    : value
    ;

n_suffix
    : value
    ;

value
    : text
    | quotprint
    | '-'+
    ;

text
    : W7BIT
    ;

quotprint
    : QUOTPRINT
    ;

form_name
    : PROP_FN (';' prop_param)* ':' value
    ;

telefon
    : PROP_TEL (';' tel_param)* ':' value
    ;

tel_param
    : prop_param
    | PREF
    | WORK
    | HOME
    | VOICE
    | FAX
    | MSG
    | CELL
    | PAGER
    | BBS
    | MODEM
    | CAR
    | ISDN
    | VIDEO
    ;

pencodingval
    : '7BIT'
    | '8BIT'
    | 'QUOTED-PRINTABLE'
    | 'BASE64'
    ;

charsetval
    : W7BIT
    ;

mail
    : PROP_MAIL (';' mail_param)* ':' value                 # vcf_mail
    ;

mail_param
    : HOME
    | INTERNET
    | PREF
    | WORK
    ;

categorie
    : PROP_CAT ':' value
    ;

org
    : PROP_ORG ':' value
    ;

title
    : PROP_TIT ':' value
    ;

BEGIN     : 'BEGIN' ;
END       : 'END' ;
VCARD     : 'VCARD' ;
VERSION   : 'VERSION' ;
PROP_N    : 'N' ;
PROP_FN   : 'FN' ;
PROP_TEL  : 'TEL' ;
PROP_CAT  : 'CATEGORIES' ;
PROP_MAIL : 'EMAIL' ;
PROP_ORG  : 'ORG' ;
PROP_TIT  : 'TITLE' ;
BBS       : 'BBS' ;
CAR       : 'CAR' ;
CELL      : 'CELL' ;
CHARSET   : 'CHARSET' ;
ENCODING  : 'ENCODING' ;
FAX       : 'FAX' ;
HOME      : 'HOME' ;
INTERNET  : 'INTERNET' ;
ISDN      : 'ISDN' ;
MODEM     : 'MODEM' ;
MSG       : 'MSG' ;
PAGER     : 'PAGER' ;
PREF      : 'PREF' ;
VIDEO     : 'VIDEO' ;
VOICE     : 'VOICE' ;
WORK      : 'WORK' ;

// '=' followed by upper-case hex digits; several groups make one token, so a
// quoted-printable value (with a trailing soft line break) is a single token.
QUOTPRINT : ( '=' [0-9A-F]* )+ ;

// Plain value text: blank, # + , - . digits @ letters _ ~
W7BIT     : ( [ #+,\-.0-9@A-Z_] | [a-z~] )+ ;

CRLF      : '\r'? '\n' ;
